# The install benchmark (bench/install-bench.sh, a step of `./kst bench`): the peer it is
# measured against, the plot of its figures, peak memory through GNU time, and jq to read the
# manifests for the floor's chunk ranges.
KST_EXTRA_PACKAGES+=(casync gnuplot-nox time jq)
