# The host hooks: clock, state sealer, free-space and in-use queries, on the system they run on.
kst_test(host_hooks_test
  clock_test.cpp
  sealer_test.cpp
  folder_in_use_test.cpp
  free_space_test.cpp
)
target_link_libraries(host_hooks_test PRIVATE kvn_launcher_core)
