#!/bin/bash
# The release gate's print watch: what a module named Tarvane-Kestro* prints
# through the C library is recorded, in every form the compiler may turn a
# print into; what the host itself prints is not.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cc -shared -fPIC -O2 -o "$work/print-watch.so" "$root/tests/release/PrintWatch.c" -ldl
cat >"$work/noisy.c" <<'C'
#include <stdio.h>
void speak(int n)
{
    fprintf(stderr, "assertion failure: %d\n", n);  /* vfprintf, or fprintf */
    fprintf(stdout, "plain\n");                     /* becomes fwrite */
    printf("%s-%d\n", "fmt", n);
    puts("put");
    fputc('c', stderr);
    fflush(stderr);  /* (a print compiled as a tail call returns into the
                        caller's caller, and goes unseen) */
}
C
cat >"$work/host.c" <<'C'
#include <dlfcn.h>
#include <stdio.h>
int main(int argc, char** argv)
{
    (void)argc;
    printf("host says hello %d\n", 1);
    void* module = dlopen(argv[1], RTLD_NOW);
    if (module == NULL) { fprintf(stderr, "%s\n", dlerror()); return 1; }
    ((void (*)(int))dlsym(module, "speak"))(7);
    puts("host done");
    return 0;
}
C
cc -shared -fPIC -O2 -o "$work/Tarvane-Kestro-noisy.so" "$work/noisy.c"
cc -O2 -o "$work/host" "$work/host.c" -ldl

LD_PRELOAD="$work/print-watch.so" KESTRO_WATCH_MODULE=Tarvane-Kestro KESTRO_WATCH_LOG="$work/printed" \
  "$work/host" "$work/Tarvane-Kestro-noisy.so" >"$work/out" 2>&1
expected=$'assertion failure: 7\nplain\nfmt-7\nput\nc'
if [ "$(cat "$work/printed")" != "$expected" ]; then
  echo "FAILED: recorded was"; cat "$work/printed"; echo "expected"; echo "$expected"; exit 1
fi
grep -q 'host says hello 1' "$work/out" && grep -q 'fmt-7' "$work/out" ||
  { echo "FAILED: the watch changed what was printed"; cat "$work/out"; exit 1; }
echo "print watch: the module's five prints recorded, the host's left out"
