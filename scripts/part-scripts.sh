# The POSIX form of the elevated restart asks for administrator rights through pkexec, as the
# Windows form does through the consent prompt; its tests run it and see it refuse.
KST_EXTRA_PACKAGES+=(pkexec)
