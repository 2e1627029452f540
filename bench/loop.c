// A closed loop of N UDP queries in flight from one thread: each reply sends
// the next query at once. dnsperf's sender and receiver are two threads that
// hand every query over, and with 1 or 10 in flight that hand-over, not the
// server, sets its rate (about 200 q/s at 1 in flight straight to a server
// that a one-thread loop drives at over 20,000). Prints dnsperf's summary
// lines, which bench/run.sh reads:
//
//   loop -s 127.0.0.1 -p PORT -d queries.txt -l SECONDS -q IN_FLIGHT
//
// The queries file is dnsperf's ("name type" per line, A or AAAA). A query
// without a reply within 5 s counts as lost and its slot sends the next one.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxInFlight = 1000, kMaxNames = 200000, kMaxQuery = 300 };
static const double kTimeout = 5.0;  // seconds, as dnsperf -t 5

struct Query {
  unsigned char wire[kMaxQuery];
  size_t len;
};

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// One question, RD set, ID 0 (set per send).
static int encode(const char* name, const char* type, struct Query* q) {
  unsigned char* p = q->wire;
  static const unsigned char head[12] = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  memcpy(p, head, sizeof head);
  size_t at = sizeof head;
  const char* label = name;
  while (*label) {
    const char* dot = strchr(label, '.');
    size_t n = dot ? (size_t)(dot - label) : strlen(label);
    if (n == 0 || n > 63 || at + n + 1 + 5 > sizeof q->wire) return -1;
    p[at++] = (unsigned char)n;
    memcpy(p + at, label, n);
    at += n;
    if (!dot) break;
    label = dot + 1;
  }
  p[at++] = 0;
  uint16_t t = strcmp(type, "AAAA") == 0 ? 28 : 1;
  p[at++] = (unsigned char)(t >> 8);
  p[at++] = (unsigned char)t;
  p[at++] = 0;
  p[at++] = 1;
  q->len = at;
  return 0;
}

int main(int argc, char** argv) {
  const char* server = "127.0.0.1";
  const char* file = NULL;
  int port = 53, inFlight = 1;
  double seconds = 1;
  int opt;
  while ((opt = getopt(argc, argv, "s:p:d:l:q:")) != -1) {
    switch (opt) {
      case 's': server = optarg; break;
      case 'p': port = atoi(optarg); break;
      case 'd': file = optarg; break;
      case 'l': seconds = atof(optarg); break;
      case 'q': inFlight = atoi(optarg); break;
      default:
        fprintf(stderr, "usage: %s -s addr -p port -d queries -l seconds -q in-flight\n", argv[0]);
        return 2;
    }
  }
  if (!file || inFlight < 1 || inFlight > kMaxInFlight || seconds <= 0) {
    fprintf(stderr, "loop: -d is needed, -q 1..%d, -l above 0\n", kMaxInFlight);
    return 2;
  }

  FILE* f = fopen(file, "r");
  if (!f) {
    perror(file);
    return 1;
  }
  struct Query* queries = calloc(kMaxNames, sizeof *queries);
  size_t count = 0;
  char name[512], type[16];
  while (count < kMaxNames && fscanf(f, "%511s %15s", name, type) == 2) {
    if (encode(name, type, &queries[count]) == 0) ++count;
  }
  fclose(f);
  if (count == 0) {
    fprintf(stderr, "loop: no queries in %s\n", file);
    return 1;
  }

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  if (fd < 0 || inet_pton(AF_INET, server, &to.sin_addr) != 1 ||
      connect(fd, (struct sockaddr*)&to, sizeof to) != 0) {
    perror("loop: socket");
    return 1;
  }

  // Slot i carries IDs i, i + kMaxInFlight, ...: a reply names its slot, and
  // a late reply to a query already counted lost does not match.
  uint16_t ids[kMaxInFlight];
  double sentAt[kMaxInFlight];
  size_t next = 0;
  unsigned long sent = 0, completed = 0, lost = 0, generation = 0;
  const double start = now(), end = start + seconds;
  for (int i = 0; i < inFlight; ++i) {
    struct Query* q = &queries[next++ % count];
    ids[i] = (uint16_t)i;
    q->wire[0] = (unsigned char)(ids[i] >> 8);
    q->wire[1] = (unsigned char)ids[i];
    if (send(fd, q->wire, q->len, 0) < 0) perror("loop: send");
    sentAt[i] = now();
    ++sent;
  }
  unsigned char reply[4096];
  double t = start;
  while (t < end) {
    struct pollfd p = {.fd = fd, .events = POLLIN};
    int ms = (int)((end - t) * 1000) + 1;
    if (ms > 100) ms = 100;
    int ready = poll(&p, 1, ms);
    t = now();
    if (ready > 0) {
      ssize_t n = recv(fd, reply, sizeof reply, 0);
      if (n >= 12) {
        uint16_t id = (uint16_t)(reply[0] << 8 | reply[1]);
        int slot = id % kMaxInFlight;
        if (slot < inFlight && ids[slot] == id) {
          ++completed;
          if (t >= end) break;
          ++generation;
          ids[slot] = (uint16_t)(slot + kMaxInFlight * (generation % 65));
          struct Query* q = &queries[next++ % count];
          q->wire[0] = (unsigned char)(ids[slot] >> 8);
          q->wire[1] = (unsigned char)ids[slot];
          if (send(fd, q->wire, q->len, 0) < 0 && errno != ECONNREFUSED) perror("loop: send");
          sentAt[slot] = t;
          ++sent;
        }
      }
    }
    for (int i = 0; i < inFlight; ++i) {
      if (t - sentAt[i] < kTimeout) continue;
      ++lost;
      ++generation;
      ids[i] = (uint16_t)(i + kMaxInFlight * (generation % 65));
      struct Query* q = &queries[next++ % count];
      q->wire[0] = (unsigned char)(ids[i] >> 8);
      q->wire[1] = (unsigned char)ids[i];
      (void)send(fd, q->wire, q->len, 0);
      sentAt[i] = t;
      ++sent;
    }
  }
  const double run = now() - start;
  printf("  Queries sent:         %lu\n", sent);
  printf("  Queries completed:    %lu\n", completed);
  printf("  Queries lost:         %lu\n", lost);
  printf("  Run time (s):         %.6f\n", run);
  printf("  Queries per second:   %.6f\n", (double)completed / run);
  close(fd);
  free(queries);
  return 0;
}
