/* A C program built against the installed zlib-compatible library through
 * its pkg-config file: the header's version matches the library's, and a
 * round trip through compress and uncompress gives the bytes back. */
#include <string.h>
#include <zlib.h>

int main(void) {
  static const char Text[] = "a line of text, a line of text, a line of text";
  Bytef Packed[200], Back[200];
  uLongf PackedLen = sizeof Packed, BackLen = sizeof Back;
  if (strcmp(zlibVersion(), ZLIB_VERSION) != 0) return 1;
  if (compress(Packed, &PackedLen, (const Bytef*)Text, sizeof Text) != Z_OK) return 2;
  if (uncompress(Back, &BackLen, Packed, PackedLen) != Z_OK) return 3;
  return BackLen == sizeof Text && memcmp(Back, Text, sizeof Text) == 0 ? 0 : 4;
}
