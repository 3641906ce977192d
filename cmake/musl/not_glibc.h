/* Read before every C++ source of the musl build (-include).
 *
 * The C++ compiler's headers (<cstring>, <array>, ...) were configured for
 * glibc and ask for its version with __GLIBC_PREREQ, which another C library
 * does not define: here it answers "no" to every version, so that they use
 * nothing of glibc. The product takes only the C library's functions through
 * them; nothing of the C++ library itself is linked (arm-linux-musleabi.cmake).
 */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
