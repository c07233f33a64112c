# Read by ctest after the discovered tests are defined. This test waits for
# the agent's own five-minute timer, on a clock sped up ten times: a high cost
# so that a parallel run starts it first and runs the others beside it.
set_tests_properties(
  E2ETwoWayPeriodic.NewerCountAppearsAfterTheCheckWithoutAskingOrWriting
  PROPERTIES COST 100000)
