/* Writes a short FQC movie of a moving pattern with alpha through the SDK's encoder, then
 * reads every frame back through the reader and compares it with what was written.
 *
 *     fqc_write_movie OUTPUT.mov PROFILE
 *
 * PROFILE is 0 or 1 (8-bit RGBA frames) or 3 (16-bit RGBA frames, 10-bit alpha). Exits with
 * 1 when a call fails or a frame comes back below the PSNR floor. */
#include <fqc/fqc.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { WIDTH = 70, HEIGHT = 38, FRAMES = 3, FPS_NUM = 30000, FPS_DEN = 1001 };
static const double kPsnrFloor = 30.0;

/* Pattern value of one channel in 0..1: smooth waves that move with the frame; alpha ramps
 * across. */
static double pattern(uint32_t x, uint32_t y, uint32_t frame, int channel) {
    switch (channel) {
    case 0: return 0.5 + 0.4 * cos((x + 4.0 * frame) / 24.0);
    case 1: return (double)y / (HEIGHT - 1);
    case 2: return 0.5 + 0.4 * sin((x + y + 3.0 * frame) / 20.0);
    default: return 0.2 + 0.75 * (double)x / (WIDTH - 1);
    }
}

/* A frame in the encoder's layout, with `stride` bytes per row (padding left as 0xEE). */
static unsigned char* make_frame(uint32_t frame, int wide, size_t stride) {
    unsigned char* pixels = malloc(stride * HEIGHT);
    if (!pixels) return NULL;
    memset(pixels, 0xEE, stride * HEIGHT);
    for (uint32_t y = 0; y < HEIGHT; ++y) {
        for (uint32_t x = 0; x < WIDTH; ++x) {
            for (int c = 0; c < 4; ++c) {
                double v = pattern(x, y, frame, c);
                if (wide) {
                    unsigned value = (unsigned)lround(v * 65535.0);
                    unsigned char* p = pixels + y * stride + x * 8 + c * 2;
                    p[0] = (unsigned char)(value & 0xFF); /* little-endian */
                    p[1] = (unsigned char)(value >> 8);
                } else {
                    pixels[y * stride + x * 4 + c] = (unsigned char)lround(v * 255.0);
                }
            }
        }
    }
    return pixels;
}

static double sample(const unsigned char* pixels, size_t stride, uint32_t x, uint32_t y, int c, int wide) {
    if (wide) {
        const unsigned char* p = pixels + y * stride + x * 8 + c * 2;
        return (p[0] | p[1] << 8) / 65535.0;
    }
    return pixels[y * stride + x * 4 + c] / 255.0;
}

static int write_movie(const char* path, const FqcInfo* info, int wide) {
    FqcEncoder* encoder = fqc_encoder_create(path, info);
    if (!encoder) {
        fprintf(stderr, "%s: %s\n", path, fqc_last_error());
        return 0;
    }
    /* Rows a little longer than the frame, as a caller's own buffers often are. */
    size_t stride = (size_t)WIDTH * (wide ? 8 : 4) + 16;
    int ok = 1;
    for (uint32_t frame = 0; frame < FRAMES && ok; ++frame) {
        unsigned char* pixels = make_frame(frame, wide, stride);
        ok = pixels && fqc_encoder_frame(encoder, pixels, stride * HEIGHT, stride);
        if (!ok) fprintf(stderr, "%s: frame %u: %s\n", path, (unsigned)frame, pixels ? fqc_last_error() : "out of memory");
        free(pixels);
    }
    if (ok && !fqc_encoder_finish(encoder)) {
        fprintf(stderr, "%s: %s\n", path, fqc_last_error());
        ok = 0;
    }
    /* Closing an encoder that did not finish deletes its output. */
    fqc_encoder_close(encoder);
    return ok;
}

static int read_back(const char* path, const FqcInfo* written, int wide) {
    FqcInfo info;
    FqcDecoder* reader = fqc_reader_open(path, &info);
    if (!reader) {
        fprintf(stderr, "%s: %s\n", path, fqc_last_error());
        return 0;
    }
    int ok = info.width == WIDTH && info.height == HEIGHT && info.fps_num == FPS_NUM && info.fps_den == FPS_DEN &&
             info.profile == written->profile && info.alpha_depth == written->alpha_depth && info.frames == FRAMES;
    if (!ok) fprintf(stderr, "%s: the movie does not describe what was written\n", path);
    size_t row = (size_t)WIDTH * (wide ? 8 : 4);
    unsigned char* decoded = malloc(row * HEIGHT);
    for (uint32_t frame = 0; frame < FRAMES && ok; ++frame) {
        FqTexture* texture = fqc_reader_frame(reader, frame);
        if (!texture || !decoded ||
            !fq_texture_get_pixels(texture, wide ? FQ_TEXTURE_FORMAT_RGBA16_UNORM : FQ_TEXTURE_FORMAT_RGBA8_UNORM,
                                   decoded, row, row * HEIGHT)) {
            fprintf(stderr, "%s: frame %u: %s\n", path, (unsigned)frame, texture ? "could not read its pixels" : fqc_last_error());
            ok = 0;
            break;
        }
        unsigned char* source = make_frame(frame, wide, row);
        if (!source) {
            ok = 0;
            break;
        }
        double squared = 0;
        for (uint32_t y = 0; y < HEIGHT; ++y)
            for (uint32_t x = 0; x < WIDTH; ++x)
                for (int c = 0; c < 4; ++c) {
                    double d = sample(decoded, row, x, y, c, wide) - sample(source, row, x, y, c, wide);
                    squared += d * d;
                }
        free(source);
        double mse = squared / ((double)WIDTH * HEIGHT * 4);
        double psnr = mse > 0 ? 10.0 * log10(1.0 / mse) : INFINITY;
        printf("%s: frame %u of profile %u, PSNR %.1f dB\n", path, (unsigned)frame, (unsigned)info.profile, psnr);
        if (psnr < kPsnrFloor) {
            fprintf(stderr, "%s: frame %u is below %.0f dB\n", path, (unsigned)frame, kPsnrFloor);
            ok = 0;
        }
    }
    free(decoded);
    fqc_decoder_close(reader);
    return ok;
}

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[2], "0") != 0 && strcmp(argv[2], "1") != 0 && strcmp(argv[2], "3") != 0)) {
        fprintf(stderr, "usage: %s OUTPUT.mov 0|1|3\n", argv[0]);
        return 2;
    }
    FqcInfo info;
    memset(&info, 0, sizeof info);
    info.width = WIDTH;
    info.height = HEIGHT;
    info.fps_num = FPS_NUM;
    info.fps_den = FPS_DEN;
    info.profile = (uint32_t)atoi(argv[2]);
    int wide = info.profile == 3;
    info.alpha_depth = wide ? 10 : 8;
    return write_movie(argv[1], &info, wide) && read_back(argv[1], &info, wide) ? 0 : 1;
}
