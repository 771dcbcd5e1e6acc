#!/usr/bin/env bash
# Runs a command in a control group of its own whose processor quota is one processor's time
# (cgroup v2 cpu.max, or v1 cpu.cfs_quota_us), and removes the group after. Exits 77 (a skip
# for CTest) where no such group can be made: not root, or no cpu controller to write to.
set -u
name="abtest-quota-$$"
group=""
if [[ -w /sys/fs/cgroup/cgroup.subtree_control ]] && grep -qw cpu /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
    group="/sys/fs/cgroup/$name"
    mkdir "$group" 2>/dev/null && echo "100000 100000" > "$group/cpu.max" 2>/dev/null || group=""
fi
if [[ -z "$group" && -d /sys/fs/cgroup/cpu && -w /sys/fs/cgroup/cpu ]]; then
    group="/sys/fs/cgroup/cpu/$name"
    { mkdir "$group" && echo 100000 > "$group/cpu.cfs_period_us" &&
        echo 100000 > "$group/cpu.cfs_quota_us"; } 2>/dev/null || group=""
fi
if [[ -z "$group" ]]; then
    echo "in_cpu_quota.sh: no control group can be made here"
    exit 77
fi
trap 'rmdir "$group" 2>/dev/null' EXIT
# The command runs in a child that joins the group, so that this shell stays outside it and can
# remove it after.
bash -c 'echo $$ > "$1/cgroup.procs" && shift && exec "$@"' _ "$group" "$@"
status=$?
exit $status
