/* The request-and-reply half of a PMI-1 client without MPI, for the benchmark tasks that speak
 * the wire themselves (mpi/pmi_sequence.c, pmi_barrier_loop.c): one request at a time, its one
 * reply line read within a bound, a reply checked against the command expected and rc=0. The
 * including program sets pmi_fd and pmi_rank and names itself in pmi_program. */
#pragma once

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int pmi_fd = -1, pmi_rank = -1;
static const char* pmi_program = "pmi client";
/* How long a reply may take, in milliseconds. */
static int pmi_reply_limit_ms = 20000;

static void die(const char* why, const char* line) {
  fprintf(stderr, "%s %d: %s%s%.300s\n", pmi_program, pmi_rank, why, line ? ": " : "", line ? line : "");
  exit(1);
}

/* Sends one request and reads its one reply line (the client never has two in flight). */
static void ask(const char* request, char* reply, size_t room) {
  const size_t n = strlen(request);
  for (size_t at = 0; at < n;) {
    const ssize_t w = write(pmi_fd, request + at, n - at);
    if (w <= 0) die("cannot write a request", request);
    at += (size_t)w;
  }
  size_t got = 0;
  for (;;) {
    struct pollfd p = {pmi_fd, POLLIN, 0};
    if (poll(&p, 1, pmi_reply_limit_ms) != 1) die("no reply in time to", request);
    const ssize_t r = read(pmi_fd, reply + got, room - 1 - got);
    if (r <= 0) die("the socket ended before the reply to", request);
    got += (size_t)r;
    reply[got] = '\0';
    if (memchr(reply, '\n', got)) return;
    if (got == room - 1) die("a reply longer than the client takes", reply);
  }
}

/* Asks and checks that the reply starts with `expected` and does not carry a non-zero rc. */
static void expect(const char* request, const char* expected, char* reply, size_t room) {
  ask(request, reply, room);
  if (strncmp(reply, expected, strlen(expected)) != 0 || (strstr(reply, " rc=") && !strstr(reply, " rc=0")))
    die("unexpected reply", reply);
}
