#!/bin/sh
# A one-node Slurm cluster of its own for the farm tests, all of it in one folder:
#   slurm_cluster.sh start DIR   munged with a key and socket of its own, slurmctld and slurmd on
#                                127.0.0.1 with ports of their own; waits until the node is idle
#   slurm_cluster.sh stop DIR    stops all three (by the process ids they wrote)
#   slurm_cluster.sh logs DIR    prints the daemons' logs
# Clients find the cluster through SLURM_CONF=DIR/slurm.conf. Daemons are started directly (no
# systemd). Exit status 0 when the cluster is up (start) or everything stopped (stop).
set -u
action=$1
dir=$2
conf=$dir/slurm.conf

logs() {
  for f in munged.log slurmctld.log slurmd.log; do
    [ -f "$dir/$f" ] && { echo "----- $f"; tail -n 60 "$dir/$f"; }
  done
  return 0
}

stop() {
  for name in slurmd slurmctld munged; do
    pidfile=$dir/$name.pid
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile" 2>/dev/null)
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    i=0
    while [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
    rm -f "$pidfile"
  done
  return 0
}

start() {
  mkdir -p "$dir/state" "$dir/spool" "$dir/munge"
  chmod 700 "$dir/munge"
  head -c 1024 /dev/urandom > "$dir/munge/munge.key"
  chmod 400 "$dir/munge/munge.key"
  socket=$dir/munge/munge.socket
  munged --force --key-file="$dir/munge/munge.key" --socket="$socket" --pid-file="$dir/munged.pid" \
    --log-file="$dir/munged.log" --seed-file="$dir/munge/munged.seed" || return 1
  # Ports of this cluster's own, from the folder's process id range.
  base=$((20000 + ($$ % 20000)))
  user=$(id -un)
  cpus=$(nproc)
  cat > "$conf" <<CONF
ClusterName=convertomvtest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$base
SlurmdPort=$((base + 1))
SrunPortRange=$((base + 2))-$((base + 40))
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
SlurmUser=$user
SlurmdUser=root
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
MpiDefault=none
ReturnToService=2
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
KillWait=5
NodeName=convertomvnode NodeAddr=127.0.0.1 NodeHostname=localhost CPUs=$cpus State=UNKNOWN
PartitionName=farm Nodes=convertomvnode Default=YES MaxTime=INFINITE State=UP OverSubscribe=FORCE:4
CONF
  SLURM_CONF=$conf slurmctld -i -f "$conf" || return 1
  SLURM_CONF=$conf slurmd -N convertomvnode -f "$conf" || return 1
  i=0
  while [ $i -lt 300 ]; do
    state=$(SLURM_CONF=$conf sinfo -h -n convertomvnode -o %T 2>/dev/null)
    case "$state" in
      idle*|mixed*|allocated*) return 0 ;;
    esac
    sleep 0.2
    i=$((i + 1))
  done
  echo "the node did not become idle (state: ${state:-none})"
  return 1
}

case "$action" in
  start) start || { logs; stop; exit 1; } ;;
  stop) stop ;;
  logs) logs ;;
  *) echo "usage: $0 start|stop|logs DIR"; exit 64 ;;
esac
