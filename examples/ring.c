/* ring: a token goes round the tasks of the job over UDP on the loopback address.
   Each task opens a socket, tells the job its port through the launcher's address exchange,
   learns every other task's port, then passes the token on to the next task; task 0 starts
   every round and counts it when the token comes back. At the end the tasks meet in the
   finalize barrier, so none leaves while another still waits for the token.
   Build:  cc ring.c $(pkg-config --cflags --libs zul) -o ring
   Run:    zul -procs 4 -labelio yes ./ring [rounds] */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zul/zul.h>

/* The exchange instance the ring's addresses are deposited under. */
enum { RING_INSTANCE = 1 };
/* A token that has not arrived after this long means a task is gone: give up, never hang. */
enum { TOKEN_WAIT_MS = 10000 };
enum { DEFAULT_ROUNDS = 3, MAX_ROUNDS = 1000000 };

struct token {
  uint32_t round;
  uint32_t hops;
};

static int fail(const char *what) {
  perror(what);
  return -1;
}

/* Opens a UDP socket on 127.0.0.1 with a port of the system's choice; stores the port. */
static int open_socket(int *port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return fail("ring: socket");
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 ||
      getsockname(fd, (struct sockaddr *)&addr, &len) != 0) {
    fail("ring: bind");
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

/* Reads every task's port from the exchange reply: the instance, then one record per task in
   task order, all separated by ";". Each record is the text its task deposited; its port is
   the field after the record's last ":" (what _udp_init's last value became).
   Returns 0 with ports[0..ntasks-1] filled, -1 when the reply has too few records or a record
   holds no port. */
static int parse_ports(const char *reply, int ntasks, int *ports) {
  const char *p = strchr(reply, ';');
  for (int task = 0; task < ntasks; ++task) {
    if (p == NULL) return -1;
    const char *record = p + 1;
    const char *end = strchr(record, ';');
    if (end == NULL) end = record + strlen(record);
    const char *colon = NULL;
    for (const char *c = record; c < end; ++c)
      if (*c == ':') colon = c;
    const char *digits = colon != NULL ? colon + 1 : record;
    char *stop = NULL;
    const long port = strtol(digits, &stop, 10);
    if (stop == digits || stop != end || port <= 0 || port > 65535) return -1;
    ports[task] = (int)port;
    p = *end == ';' ? end : NULL;
  }
  return 0;
}

static int send_token(int fd, int port, struct token token) {
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons((uint16_t)port);
  const struct token wire = {htonl(token.round), htonl(token.hops)};
  if (sendto(fd, &wire, sizeof wire, 0, (struct sockaddr *)&to, sizeof to) != sizeof wire)
    return fail("ring: sendto");
  return 0;
}

/* Waits for the token from the task before this one; datagrams from anywhere else are
   dropped. */
static int receive_token(int fd, int from_port, struct token *token) {
  for (;;) {
    struct pollfd pfd = {fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, TOKEN_WAIT_MS);
    if (ready < 0) return fail("ring: poll");
    if (ready == 0) {
      fprintf(stderr, "ring: no token within %d ms\n", TOKEN_WAIT_MS);
      return -1;
    }
    struct token wire;
    struct sockaddr_in from;
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, &wire, sizeof wire, 0, (struct sockaddr *)&from, &len);
    if (n < 0) return fail("ring: recvfrom");
    if (n != sizeof wire || ntohs(from.sin_port) != from_port) continue;
    token->round = ntohl(wire.round);
    token->hops = ntohl(wire.hops);
    return 0;
  }
}

static int run_ring(int fd, int task, int ntasks, const int *ports, int rounds) {
  const int next = (task + 1) % ntasks;
  const int prev = (task + ntasks - 1) % ntasks;
  for (int round = 1; round <= rounds; ++round) {
    struct token token = {(uint32_t)round, 0};
    if (task == 0 && send_token(fd, ports[next], token) != 0) return -1;
    if (receive_token(fd, ports[prev], &token) != 0) return -1;
    token.hops += 1;
    if (token.round != (uint32_t)round) {
      fprintf(stderr, "ring: token of round %u in round %d\n", token.round, round);
      return -1;
    }
    if (task == 0)
      printf("round %d: the token came back after %u hops\n", round, token.hops);
    else if (send_token(fd, ports[next], token) != 0)
      return -1;
  }
  return 0;
}

int main(int argc, char **argv) {
  int rounds = DEFAULT_ROUNDS;
  if (argc > 1) {
    char *stop = NULL;
    const long value = strtol(argv[1], &stop, 10);
    if (*argv[1] == '\0' || *stop != '\0' || value < 1 || value > MAX_ROUNDS) {
      fprintf(stderr, "usage: ring [rounds from 1 to %d]\n", MAX_ROUNDS);
      return 2;
    }
    rounds = (int)value;
  }

  int ntasks = 0;
  int task = 0;
  _mp_environ(&ntasks, &task);
  if (ntasks < 1) {
    fprintf(stderr, "ring: not a task of a job (run it under zul)\n");
    return 2;
  }

  int port = 0;
  const int fd = open_socket(&port);
  if (fd < 0) return 1;
  int *ports = calloc((size_t)ntasks, sizeof *ports);
  if (ports == NULL) {
    fail("ring: calloc");
    close(fd);
    return 1;
  }

  _udp_init(RING_INSTANCE, "127.0.0.1", port);
  char *reply = NULL;
  _udp_info(RING_INSTANCE, 0, &reply);
  const int parsed = parse_ports(reply, ntasks, ports);
  if (parsed != 0)
    fprintf(stderr, "ring: cannot read %d ports from the exchange reply \"%s\"\n", ntasks, reply);
  free(reply);
  if (parsed != 0) {
    free(ports);
    close(fd);
    return 1;
  }
  printf("task %d of %d listens on port %d, passes to task %d on port %d\n", task, ntasks,
         port, (task + 1) % ntasks, ports[(task + 1) % ntasks]);

  const int status = run_ring(fd, task, ntasks, ports, rounds);
  free(ports);
  close(fd);
  /* A broken ring ends this task with a failure, which ends the job. */
  if (status != 0) return 1;
  printf("task %d passed the token on %d times\n", task, rounds);
  /* Meet the others before leaving: every task's last token has arrived by then. */
  if (_mp_finalize_req() != 0) return 1;
  return 0;
}
