/* Straight-line code interrupted by signal handlers that return into it:
 * a store that faults once (the SIGSEGV handler makes the page writable and
 * the store runs again), and a loop a timer signal interrupts hundreds of
 * times. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>

static volatile sig_atomic_t ticks;
static volatile long a, b, c;
static char* volatile page;

static void on_segv(int sig) {
  (void)sig;
  mprotect(page, 4096, PROT_READ | PROT_WRITE);
}

static void on_alarm(int sig) {
  (void)sig;
  ticks = ticks + 1;
}

int main(void) {
  page = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  struct sigaction segv;
  memset(&segv, 0, sizeof segv);
  segv.sa_handler = on_segv;
  sigaction(SIGSEGV, &segv, NULL);
  a = 1;
  page[0] = 7;
  b = page[0] + a;
  c = b * 2;
  printf("after the fault: %ld\n", c);

  signal(SIGALRM, on_alarm);
  struct itimerval every = {{0, 200}, {0, 200}};
  setitimer(ITIMER_REAL, &every, NULL);
  while (ticks < 300) {
    a = a + 1;
    b = b + a;
    c = c + b;
  }
  struct itimerval off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &off, NULL);
  printf("ticks %d\n", (int)ticks);
  return 0;
}
