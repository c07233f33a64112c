// Stand-in for the availability check only (see README.md); GoogleTest
// includes it on Apple targets and needs nothing from it.
#pragma once
