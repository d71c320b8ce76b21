/* Writes the small photos the hostile set is built from: a baseline and a progressive JPEG, and a
   lossy WebP, of a figure-like blob on a light background. Usage: mkimages <folder> */
#include <stdio.h>
#include <stdlib.h>
/* jpeglib.h needs FILE and size_t declared first. */
#include <jpeglib.h>
#include <string.h>
#include <webp/encode.h>

/* Returns a packed RGB buffer that the caller must free. The blob is an ellipse a quarter of w
   wide and half of w high on each side of the centre: at 320 by 400 it reaches 80 pixels sideways
   and 160 up and down from (160, 200). */
static unsigned char* picture(int w, int h) {
    unsigned char* rgb = malloc((size_t)w * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int dx = x - w / 2, dy = y - h / 2;
            /* Both radii come from w alone, so in a wide picture the blob is cut off: at 8000 by
               6000 it would reach 4000 rows from the centre, but only 3000 exist. */
            const int inside = dx * dx * 4 + dy * dy < (w * w) / 4;
            unsigned char* p = rgb + ((size_t)y * w + x) * 3;
            p[0] = inside ? 180 : 240;
            p[1] = inside ? 90 : 240;
            p[2] = inside ? 40 : 240;
        }
    return rgb;
}

static void jpeg(const char* path, int w, int h, int progressive) {
    struct jpeg_compress_struct c;
    struct jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    FILE* f = fopen(path, "wb");
    jpeg_stdio_dest(&c, f);
    c.image_width = (JDIMENSION)w;
    c.image_height = (JDIMENSION)h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    /* Picks its defaults from in_color_space, so the input fields must be set before it, and the
       quality and progression calls after it. */
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 85, TRUE);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    unsigned char* rgb = picture(w, h);
    /* The library advances next_scanline as it takes each row, so the loop has no counter of its
       own. */
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = rgb + (size_t)c.next_scanline * w * 3;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    fclose(f);
    free(rgb);
}

static void webp(const char* path, int w, int h) {
    unsigned char* rgb = picture(w, h);
    uint8_t* out = NULL;
    /* The stride is w * 3 because the rows have no padding. The encoder allocates out, which is
       why WebPFree releases it rather than free. */
    const size_t n = WebPEncodeRGB(rgb, w, h, w * 3, 80, &out);
    FILE* f = fopen(path, "wb");
    fwrite(out, 1, n, f);
    fclose(f);
    WebPFree(out);
    free(rgb);
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    char path[4096];
    snprintf(path, sizeof path, "%s/base.jpg", argv[1]);
    jpeg(path, 320, 400, 0);
    snprintf(path, sizeof path, "%s/base-progressive.jpg", argv[1]);
    jpeg(path, 320, 400, 1);
    snprintf(path, sizeof path, "%s/photo-48mp.jpg", argv[1]);
    jpeg(path, 8000, 6000, 0);
    snprintf(path, sizeof path, "%s/photo-48mp-progressive.jpg", argv[1]);
    jpeg(path, 8000, 6000, 1);
    snprintf(path, sizeof path, "%s/base.webp", argv[1]);
    webp(path, 320, 400);
    return 0;
}
