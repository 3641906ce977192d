/* What the C++ compiler's own library, built for glibc, asks of the C
 * library beyond the standard: linked into the musl programs only where a
 * program takes a part of that library (a std::vector's growth, say).
 *
 * __libc_single_threaded: glibc's note that the process has one thread, read
 * before an atomic reference count. 0 means "maybe more": the counts stay
 * atomic, always correct.
 */
char __libc_single_threaded = 0;
