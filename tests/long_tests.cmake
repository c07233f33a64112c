# Read by ctest after the discovered tests are defined. This test waits for
# the agent's own five-minute timer: it gets a longer limit, and a high cost so
# that a parallel run starts it first and runs the others beside it.
set_tests_properties(
  E2ETwoWayPeriodic.NewerCountAppearsAfterTheCheckWithoutAskingOrWriting
  PROPERTIES TIMEOUT 900 COST 100000)
