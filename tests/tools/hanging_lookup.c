/* A name server that never answers, for the end-to-end check of name
 * lookups (tests/e2e/hanging_name_lookup_e2e.sh): loaded into the program
 * with LD_PRELOAD, it makes getaddrinfo wait for any name ending in
 * ".hang.invalid" (for 600 s, then it fails), and passes every other name
 * on to the system's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

typedef int (*getaddrinfo_function)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** result) {
  static const char hanging[] = ".hang.invalid";
  const size_t length = node ? strlen(node) : 0;
  if (length >= sizeof hanging - 1 && strcmp(node + length - (sizeof hanging - 1), hanging) == 0) {
    sleep(600);
    return EAI_AGAIN;
  }
  getaddrinfo_function system_getaddrinfo = (getaddrinfo_function)dlsym(RTLD_NEXT, "getaddrinfo");
  if (!system_getaddrinfo) return EAI_FAIL;
  return system_getaddrinfo(node, service, hints, result);
}
