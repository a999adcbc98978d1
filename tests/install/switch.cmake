# The package switch, its journal and recovery, the installed release, the rollback record and
# cleanup.
kst_test(install_switch_test
  install_root.cpp
  journal_test.cpp
  switch_test.cpp
  installed_test.cpp
  record_test.cpp
  cleanup_test.cpp
)
