# File assembly and the parallel chunk download.
kst_test(install_assembly_test
  assembly_fixture.cpp
  fetch_test.cpp
)
