// Delays every packet of one netfilter queue by a fixed time, in arrival
// order, or by a jittered one (below): a stand-in for a delay qdisc on
// kernels without one. Runs inside the network namespace whose rule queues
// the packets; accepts whatever it still holds when it is told to stop.
//
//   nfq_delay QUEUE_NUMBER DELAY_MS [JITTER_MS [LOG_FILE [TAG_OFFSET]]]
//
// With JITTER_MS each packet waits DELAY_MS plus a uniform draw from
// [-JITTER_MS, +JITTER_MS] (never less than 0), and packets leave in the
// order their waits end, so a jitter above the packet spacing reorders them.
// LOG_FILE gets one line per packet as it leaves, "index tag arrival_us
// held_us": the time it was really held (a busy machine can release it later
// than drawn), so that a lab knows exactly what it applied. The tag is the
// 32-bit big-endian word at TAG_OFFSET in the UDP payload (-1 without
// TAG_OFFSET or for a shorter packet), such as a stream's packet number.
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
#include <unistd.h>

#define RING 65536

struct held {
  uint32_t id;
  int64_t due_us;
  uint64_t seq;  // arrival order: equal due times leave first come first
  int64_t arrival_us;
  long long tag;
};

// A binary min-heap on (due_us, seq): with no jitter the due times only grow,
// so the packets leave in arrival order as through a plain queue.
static struct held heap[RING];
static size_t held_count;
static int64_t delay_us;
static int64_t jitter_us;
static FILE* log_file;
static long tag_offset = -1;
static uint64_t arrivals;
static int64_t first_arrival_us = -1;
static uint64_t random_state;
static volatile sig_atomic_t stopping;

static int earlier(const struct held* a, const struct held* b) {
  return a->due_us < b->due_us || (a->due_us == b->due_us && a->seq < b->seq);
}

static void heap_push(struct held h) {
  size_t i = held_count++;
  while (i > 0 && earlier(&h, &heap[(i - 1) / 2])) {
    heap[i] = heap[(i - 1) / 2];
    i = (i - 1) / 2;
  }
  heap[i] = h;
}

static struct held heap_pop(void) {
  const struct held top = heap[0];
  const struct held last = heap[--held_count];
  size_t i = 0;
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= held_count) break;
    if (child + 1 < held_count && earlier(&heap[child + 1], &heap[child])) ++child;
    if (!earlier(&heap[child], &last)) break;
    heap[i] = heap[child];
    i = child;
  }
  if (held_count > 0) heap[i] = last;
  return top;
}

// xorshift64*: uniform enough for a delay draw and free of libc state.
static uint64_t next_random(void) {
  random_state ^= random_state >> 12;
  random_state ^= random_state << 25;
  random_state ^= random_state >> 27;
  return random_state * 0x2545F4914F6CDD1DULL;
}

// The 32-bit word at tag_offset of the UDP payload, or -1.
static long long packet_tag(struct nfq_data* nfa) {
  unsigned char* p = NULL;
  const int len = nfq_get_payload(nfa, &p);
  if (tag_offset < 0 || len < 20 || p == NULL || (p[0] >> 4) != 4 || p[9] != 17) return -1;
  const long at = (long)(p[0] & 15) * 4 + 8 + tag_offset;
  if (at + 4 > len) return -1;
  return ((long long)p[at] << 24) | ((long long)p[at + 1] << 16) | ((long long)p[at + 2] << 8) |
         (long long)p[at + 3];
}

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
  if (held_count >= RING) {  // full: let it through rather than lose it
    nfq_set_verdict(qh, id, NF_ACCEPT, 0, NULL);
    return 0;
  }
  const int64_t now = now_us();
  int64_t wait = delay_us;
  if (jitter_us > 0) {
    wait += (int64_t)(next_random() % (uint64_t)(2 * jitter_us + 1)) - jitter_us;
    if (wait < 0) wait = 0;
  }
  struct held h = {id, now + wait, arrivals, now, log_file != NULL ? packet_tag(nfa) : -1};
  heap_push(h);
  if (first_arrival_us < 0) first_arrival_us = now;
  ++arrivals;
  return 0;
}

static void release(struct nfq_q_handle* qh) {
  const struct held h = heap_pop();
  nfq_set_verdict(qh, h.id, NF_ACCEPT, 0, NULL);
  if (log_file != NULL) {
    fprintf(log_file, "%llu %lld %lld %lld\n", (unsigned long long)h.seq, h.tag,
            (long long)(h.arrival_us - first_arrival_us), (long long)(now_us() - h.arrival_us));
  }
}

static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 6) {
    fprintf(stderr, "usage: %s QUEUE_NUMBER DELAY_MS [JITTER_MS [LOG_FILE [TAG_OFFSET]]]\n",
            argv[0]);
    return 2;
  }
  const int queue = atoi(argv[1]);
  delay_us = (int64_t)atoi(argv[2]) * 1000;
  if (argc > 3) jitter_us = (int64_t)atoi(argv[3]) * 1000;
  if (argc > 4) {
    log_file = fopen(argv[4], "w");
    if (log_file == NULL) {
      perror(argv[4]);
      return 1;
    }
  }
  if (argc > 5) tag_offset = atol(argv[5]);
  random_state = ((uint64_t)now_us() << 16) ^ (uint64_t)getpid() ^ 0x9E3779B97F4A7C15ULL;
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
  // The tag needs the IP and UDP headers and the word itself.
  if (tag_offset >= 0) {
    nfq_set_mode(qh, NFQNL_COPY_PACKET, (unsigned)(60 + 8 + tag_offset + 4));
  } else {
    nfq_set_mode(qh, NFQNL_COPY_META, 0);
  }
  nfq_set_queue_maxlen(qh, RING);
  nfnl_rcvbufsiz(nfq_nfnlh(h), 32 * 1024 * 1024);
  const int fd = nfq_fd(h);
  printf("delaying queue %d by %d ms, jitter %lld ms\n", queue, atoi(argv[2]),
         (long long)(jitter_us / 1000));
  fflush(stdout);

  char buffer[65536];
  while (!stopping) {
    int timeout_ms = 100;
    if (held_count > 0) {
      const int64_t wait = heap[0].due_us - now_us();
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
    while (held_count > 0 && heap[0].due_us <= now) release(qh);
  }
  while (held_count > 0) release(qh);
  if (log_file != NULL) fclose(log_file);
  nfq_destroy_queue(qh);
  nfq_close(h);
  return 0;
}
