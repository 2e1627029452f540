# One query's way through the agent, from the agent's own system calls:
# the input is `perf script -F time,event,trace` of
# `perf record -e raw_syscalls:sys_enter,raw_syscalls:sys_exit -p PID`
# (x86-64 numbers). Only queries handled alone are timed: a receive of one
# datagram, then one request, one reply and one answer before the next
# receive. Prints the median of each step in microseconds, and the system
# calls of each kind per query.
#
#   awk -v rate=2000 -f bench/timeline.awk perf-script-output
BEGIN {
  name[299] = "recvmmsg"; name[45] = "recvfrom"; name[44] = "sendto"; name[232] = "epoll_wait"
  name[233] = "epoll_ctl"; name[1] = "write"; name[286] = "timerfd_settime"; name[0] = "read"
}
function hex(h,   i, v) {  # mawk has no strtonum
  v = 0
  for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
  return v
}
function ts() { t = $1; sub(/:$/, "", t); return t * 1e6 }
$2 == "raw_syscalls:sys_enter:" {
  nr = $4 + 0; fd = $5; sub(/^\(/, "", fd); sub(/,$/, "", fd); fd = hex(fd)
  enter_t = ts(); enter_nr = nr; enter_fd = fd
  calls[nr]++; total++
  if (nr == 44 && stage == 1 && fd != udpfd) { req = enter_t; tlsfd = fd; stage = 2 }
  else if (nr == 44 && stage == 3 && fd == udpfd) { ans = enter_t; stage = 4 }
  else if (nr == 1 && stage == 4 && fd == 2) {
    n++; s1[n] = req - qin; s2[n] = reqdone - req; s3[n] = rin - reqdone; s4[n] = ans - rin
    s5[n] = ansdone - ans; s6[n] = enter_t - ansdone; s7[n] = ans - qin; stage = 0
  }
  next
}
$2 == "raw_syscalls:sys_exit:" {
  nr = $4 + 0; ret = $6 + 0
  if (nr == 299 && ret >= 1) { queries += ret; udpfd = enter_fd; stage = (ret == 1) ? 1 : 0; qin = ts(); next }
  if (nr == 44 && stage == 2 && enter_fd == tlsfd) { reqdone = ts() }
  else if (nr == 45 && stage == 2 && enter_fd == tlsfd && ret > 0) { rin = ts(); stage = 3 }
  else if (nr == 44 && stage == 4) { ansdone = ts() }
  next
}
function median(x, k,   i, j, v, w) {
  for (i = 1; i <= k; i++) v[i] = x[i]
  for (i = 2; i <= k; i++) { w = v[i]; for (j = i - 1; j >= 1 && v[j] > w; j--) v[j + 1] = v[j]; v[j + 1] = w }
  return v[int((k + 1) / 2)]
}
END {
  if (n == 0 || queries == 0) { print "timeline: no query seen alone"; exit 0 }
  printf "timeline at %s q/s: %d queries, %d timed alone (medians, us)\n", rate, queries, n
  printf "  %-62s %7.0f\n", "query read -> request handed to the kernel (decode, frames, TLS)", median(s1, n)
  printf "  %-62s %7.0f\n", "request's send (loopback TCP, waking the server)", median(s2, n)
  printf "  %-62s %7.0f\n", "the server's turn, until the reply is read", median(s3, n)
  printf "  %-62s %7.0f\n", "reply read -> answer handed to the kernel (TLS, frames, DNS)", median(s4, n)
  printf "  %-62s %7.0f\n", "answer's send (waking the client)", median(s5, n)
  printf "  %-62s %7.0f\n", "answer sent -> log line written", median(s6, n)
  printf "  %-62s %7.0f\n", "query read -> answer handed to the kernel", median(s7, n)
  printf "  system calls per query:"
  for (k in calls) if (calls[k] / queries >= 0.01) printf " %s %.2f", (k in name) ? name[k] : "nr" k, calls[k] / queries
  printf "; all %.2f\n", total / queries
}
