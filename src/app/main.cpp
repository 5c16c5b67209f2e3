#include "app/nuvrel_app.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // A run's text and answer (up to megabytes, held for a moment, often on
    // Qt's network thread) must go back to the system once freed. glibc's
    // default raises its mmap threshold after the first such buffer is
    // freed, and later ones then stay behind in the thread's arena for the
    // rest of the day; a fixed threshold keeps them in mappings of their own.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
    return NuvrelApp::main(argc, argv);
}
