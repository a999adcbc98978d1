# File assembly and the parallel chunk download.
kst_test(install_assembly_test
  assembly_fixture.cpp
  build_test.cpp
  fetch_test.cpp
  materialize_test.cpp
  plan_test.cpp
)
