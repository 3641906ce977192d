# Sourced by the benchmarks inside their namespaces (unshare --user
# --map-root-user --mount --ipc): a camera of the run's own, as the end-to-end
# tests make it.
#
#   bench_camera NAS_SIZE     tmpfs file systems at /mnt (with /mnt/nand for
#                             the log), /mnt/mmc (512m), /mnt/nas (NAS_SIZE) and
#                             /tmp; what lay below /tmp and /mnt before stays
#                             reachable through bench_moved
#   bench_moved PATH          PATH as it is reached after bench_camera
bench_keep=/dev/shm/bench-orig

bench_camera() {
  mount -t tmpfs -o size=1m,mode=755 bench-keep /dev/shm &&
    mkdir -p $bench_keep/tmp $bench_keep/mnt &&
    mount --rbind /tmp $bench_keep/tmp && mount --rbind /mnt $bench_keep/mnt &&
    mount -t tmpfs -o size=16m,mode=755 bench-mnt /mnt &&
    mkdir -p /mnt/mmc /mnt/nas /mnt/nand &&
    mount -t tmpfs -o size=512m bench-mmc /mnt/mmc &&
    mount -t tmpfs -o "size=$1" bench-nas /mnt/nas &&
    mount -t tmpfs -o size=64m bench-tmp /tmp && chmod 1777 /tmp
}

bench_moved() {
  sed -E "s#^/(tmp|mnt)(/|\$)#$bench_keep/\\1\\2#" <<<"$1"
}
