// Delays every packet of one netfilter queue by a fixed time, in arrival
// order: a stand-in for a delay qdisc on kernels without one. Runs inside the
// network namespace whose nftables rule queues the packets; accepts whatever
// it still holds when it is told to stop.
//
//   nfq_delay QUEUE_NUMBER DELAY_MS
#include <arpa/inet.h>
#include <errno.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#define RING 65536

struct held {
  uint32_t id;
  int64_t due_us;
};

static struct held ring[RING];
static size_t head, tail;  // tail - head packets held
static int64_t delay_us;
static volatile sig_atomic_t stopping;

static int64_t now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static int on_packet(struct nfq_q_handle* qh, struct nfgenmsg* msg, struct nfq_data* nfa,
                     void* data) {
  (void)msg;
  (void)data;
  struct nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (ph == NULL) return 0;
  const uint32_t id = ntohl(ph->packet_id);
  if (tail - head >= RING) {  // full: let it through rather than lose it
    nfq_set_verdict(qh, id, NF_ACCEPT, 0, NULL);
    return 0;
  }
  ring[tail % RING].id = id;
  ring[tail % RING].due_us = now_us() + delay_us;
  ++tail;
  return 0;
}

static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s QUEUE_NUMBER DELAY_MS\n", argv[0]);
    return 2;
  }
  const int queue = atoi(argv[1]);
  delay_us = (int64_t)atoi(argv[2]) * 1000;
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);

  struct nfq_handle* h = nfq_open();
  if (h == NULL) {
    perror("nfq_open");
    return 1;
  }
  nfq_unbind_pf(h, AF_INET);
  nfq_bind_pf(h, AF_INET);
  struct nfq_q_handle* qh = nfq_create_queue(h, (uint16_t)queue, on_packet, NULL);
  if (qh == NULL) {
    perror("nfq_create_queue");
    nfq_close(h);
    return 1;
  }
  nfq_set_mode(qh, NFQNL_COPY_META, 0);
  nfq_set_queue_maxlen(qh, RING);
  nfnl_rcvbufsiz(nfq_nfnlh(h), 32 * 1024 * 1024);
  const int fd = nfq_fd(h);
  printf("delaying queue %d by %d ms\n", queue, atoi(argv[2]));
  fflush(stdout);

  char buffer[65536];
  while (!stopping) {
    int timeout_ms = 100;
    if (tail != head) {
      const int64_t wait = ring[head % RING].due_us - now_us();
      timeout_ms = wait <= 0 ? 0 : (int)((wait + 999) / 1000);
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) > 0) {
      for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        nfq_handle_packet(h, buffer, (int)n);
      }
    }
    const int64_t now = now_us();
    while (tail != head && ring[head % RING].due_us <= now) {
      nfq_set_verdict(qh, ring[head % RING].id, NF_ACCEPT, 0, NULL);
      ++head;
    }
  }
  while (tail != head) {
    nfq_set_verdict(qh, ring[head % RING].id, NF_ACCEPT, 0, NULL);
    ++head;
  }
  nfq_destroy_queue(qh);
  nfq_close(h);
  return 0;
}
