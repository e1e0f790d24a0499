/* Reference: libvips' own thumbnailer in-process (shrink-on-load), WEBP q80, one thread. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <vips/vips.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  /* VIPS_INIT returns non-zero when libvips cannot start. */
  if (argc < 2 || VIPS_INIT(argv[0])) return 1;
  vips_concurrency_set(1);
  /* The libvips operation cache is capped at 16 entries. */
  vips_cache_set_max(16);
  DIR* d = opendir(argv[1]);
  if (!d) return 1;
  char* files[1024];
  int n = 0;
  struct dirent* e;
  /* At most 1024 entries are taken; names starting with "." are skipped, including "." and "..". */
  while ((e = readdir(d)) && n < 1024)
    if (e->d_name[0] != '.') {
      /* The extra 2 bytes hold the "/" and the terminating NUL. */
      files[n] = malloc(strlen(argv[1]) + strlen(e->d_name) + 2);
      sprintf(files[n++], "%s/%s", argv[1], e->d_name);
    }
  closedir(d);
  double t0 = now();
  int made = 0;
  for (int i = 0; i < n; ++i) {
    gchar* buf;
    gsize len;
    if (!g_file_get_contents(files[i], &buf, &len, NULL)) continue;
    VipsImage* out;
    /* VIPS_SIZE_DOWN only shrinks, so images already within 400 pixels are not enlarged; no_rotate
       leaves orientation as stored. */
    if (vips_thumbnail_buffer(buf, len, &out, 400, "size", VIPS_SIZE_DOWN, "no_rotate", TRUE, NULL) == 0) {
      void* w;
      size_t wl;
      /* WebP quality 80; the encoded buffer is freed at once since only the count matters. */
      if (vips_webpsave_buffer(out, &w, &wl, "Q", 80, NULL) == 0) {
        made++;
        g_free(w);
      }
      g_object_unref(out);
    }
    g_free(buf);
  }
  double t = now() - t0;
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  printf("reference %d thumbnails %.3f s %.2f per s peak_rss_mb %.1f\n", made, t, made / t, ru.ru_maxrss / 1024.0);
  return 0;
}
