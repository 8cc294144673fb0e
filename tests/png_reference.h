// libstb's own PNG writer, the reference our atlas image writer must equal:
// libstb exports these two steps of stbi_write_png without declaring them in
// its header.
#pragma once

extern "C" unsigned char *stbi_zlib_compress(unsigned char *data, int data_len, int *out_len,
                                             int quality);
extern "C" unsigned char *stbi_write_png_to_mem(const unsigned char *pixels, int stride_bytes,
                                                int x, int y, int n, int *out_len);
