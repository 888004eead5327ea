// Each kernel repeats, lane by lane, the arithmetic of one block in the order the block's bytes
// were first defined by, so every lane gives the bytes a lone block would.

#include "framequill_export/block_lanes.hpp"

#include <cstring>
#include <limits>

#include "framequill_lanes/lane_vectors.hpp"

#include "framequill_lanes/avx2_begin.hpp"

namespace fqc::packets {
namespace FQ_LANES_ISA {
namespace {

using lanes::F;
using lanes::I;
using lanes::U;
using lanes::load;
using lanes::select;
using lanes::splat;
using lanes::store;
constexpr int V = lanes::vector_lanes;

struct Rgb {
    F r, g, b;
};

[[gnu::always_inline]] inline F distance2(const Rgb& a, const Rgb& b) {
    const F dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
    return dr * dr + dg * dg + db * db;
}

[[gnu::always_inline]] inline I channel_565(F v, float levels) {
    const F clamped = lanes::min(lanes::max(v, splat(0.0f)), splat(255.0f));
    return lanes::round(clamped * levels / 255.0f);
}

[[gnu::always_inline]] inline I to_565(const Rgb& c) { return channel_565(c.r, 31) << 11 | channel_565(c.g, 63) << 5 | channel_565(c.b, 31); }

[[gnu::always_inline]] inline Rgb from_565(I v) {
    const I r5 = v >> 11, g6 = (v >> 5) & 63, b5 = v & 31;
    return {lanes::to_float((r5 << 3) + (r5 >> 2)), lanes::to_float((g6 << 2) + (g6 >> 4)),
            lanes::to_float((b5 << 3) + (b5 >> 2))};
}

// Lanes o .. o + V - 1 of the arrays.
void bc1_part(const lanes::Area& r_in, const lanes::Area& g_in, const lanes::Area& b_in, Lanes& out, int o) {
    Rgb px[16];
    for (int j = 0; j < 16; ++j) px[j] = {load(r_in[j] + o), load(g_in[j] + o), load(b_in[j] + o)};

    // The two farthest pixels start the search; identical pixels leave the pair (0, 0). The
    // distance is symmetric and a pair (p, q) with p < q is met before (q, p), so only those
    // pairs (and the first (0, 0)) need looking at.
    const I pair = lanes::first_farthest_pair([&](int p, int q) { return distance2(px[p], px[q]); });
    alignas(32) float ends[6][V];
    for (int l = 0; l < V; ++l) {
        const int p = pair[l] >> 4, q = pair[l] & 15;
        ends[0][l] = r_in[p][o + l], ends[1][l] = g_in[p][o + l], ends[2][l] = b_in[p][o + l];
        ends[3][l] = r_in[q][o + l], ends[4][l] = g_in[q][o + l], ends[5][l] = b_in[q][o + l];
    }
    Rgb end0{load(ends[0]), load(ends[1]), load(ends[2])}, end1{load(ends[3]), load(ends[4]), load(ends[5])};

    // The least-squares weight of endpoint 0 for each palette entry.
    const F weight0[4] = {splat(1.0f), splat(0.0f), splat(2.0f / 3.0f), splat(1.0f / 3.0f)};
    const I entry[4] = {splat(0), splat(1), splat(2), splat(3)};
    I kept0 = splat(0), kept1 = splat(0), last0 = splat(-1), last1 = splat(-1);
    U kept_indices = U{};
    F kept_error = splat(std::numeric_limits<float>::infinity());
    // Lanes whose search has ended keep their endpoints and take no later candidate.
    I searching = splat(-1);
    for (int pass = 0; pass < 3; ++pass) {
        const I a = to_565(end0), b = to_565(end1);
        I color0 = lanes::max(a, b), color1 = lanes::min(a, b);
        // Equal endpoints would switch a decoder to three-colour mode with a transparent entry.
        const I equal = color0 == color1, top = color0 == 0xFFFF;
        color1 = select(equal & top, splat(0xFFFE), color1);
        color0 = select(equal & ~top, color0 + 1, color0);
        // Endpoints that quantise as in the last pass give its candidate again, and from it the
        // same endpoints: the lane's search has settled.
        searching &= ~((color0 == last0) & (color1 == last1));
        if (!lanes::any(searching)) break;
        last0 = color0;
        last1 = color1;
        const Rgb p0 = from_565(color0), p1 = from_565(color1);
        const Rgb palette[4] = {p0, p1,
                                {(2.0f * p0.r + p1.r) / 3.0f, (2.0f * p0.g + p1.g) / 3.0f, (2.0f * p0.b + p1.b) / 3.0f},
                                {(p0.r + 2.0f * p1.r) / 3.0f, (p0.g + 2.0f * p1.g) / 3.0f, (p0.b + 2.0f * p1.b) / 3.0f}};
        F weight[16];
        U indices = U{};
        F error = splat(0.0f);
        for (int j = 0; j < 16; ++j) {
            I best = entry[0];
            F nearest = distance2(px[j], palette[0]), w = weight0[0];
            for (int k = 1; k < 4; ++k) {
                const F d = distance2(px[j], palette[k]);
                const I closer = d < nearest;
                nearest = lanes::min(d, nearest);
                best = select(closer, entry[k], best);
                w = select(closer, weight0[k], w);
            }
            weight[j] = w;
            indices |= U(best) << (2 * j);
            error += nearest;
        }
        const I take = searching & (error < kept_error);
        kept_error = select(take, error, kept_error);
        kept0 = select(take, color0, kept0);
        kept1 = select(take, color1, kept1);
        kept_indices = select(take, indices, kept_indices);
        if (pass == 2) break;  // new endpoints would go unused

        // Least-squares endpoints for the indices just chosen.
        F sww = splat(0.0f), svv = splat(0.0f), swv = splat(0.0f);
        Rgb tw{splat(0.0f), splat(0.0f), splat(0.0f)}, tv = tw;
        for (int j = 0; j < 16; ++j) {
            const F w = weight[j], v = 1.0f - w;
            sww += w * w;
            svv += v * v;
            swv += w * v;
            tw = {tw.r + w * px[j].r, tw.g + w * px[j].g, tw.b + w * px[j].b};
            tv = {tv.r + v * px[j].r, tv.g + v * px[j].g, tv.b + v * px[j].b};
        }
        const F det = sww * svv - swv * swv;
        searching &= ~(det < 0.0001f);
        if (!lanes::any(searching)) break;
        const F divisor = select(searching, det, splat(1.0f));
        end0 = {select(searching, (svv * tw.r - swv * tv.r) / divisor, end0.r),
                select(searching, (svv * tw.g - swv * tv.g) / divisor, end0.g),
                select(searching, (svv * tw.b - swv * tv.b) / divisor, end0.b)};
        end1 = {select(searching, (sww * tv.r - swv * tw.r) / divisor, end1.r),
                select(searching, (sww * tv.g - swv * tw.g) / divisor, end1.g),
                select(searching, (sww * tv.b - swv * tw.b) / divisor, end1.b)};
    }

    for (int l = 0; l < V; ++l) {
        const auto c0 = static_cast<std::uint32_t>(kept0[l]), c1 = static_cast<std::uint32_t>(kept1[l]);
        const std::uint32_t i = kept_indices[l];
        out[o + l] = Block{static_cast<std::uint8_t>(c0),      static_cast<std::uint8_t>(c0 >> 8),
                       static_cast<std::uint8_t>(c1),      static_cast<std::uint8_t>(c1 >> 8),
                       static_cast<std::uint8_t>(i),       static_cast<std::uint8_t>(i >> 8),
                       static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 24)};
    }
}

void bc4_part(const lanes::IntArea& in, Lanes& out, int o) {
    I v[16];
    for (int j = 0; j < 16; ++j) v[j] = load(in[j] + o);
    I hi = v[0], lo = v[0];
    for (int j = 1; j < 16; ++j) hi = lanes::max(hi, v[j]), lo = lanes::min(lo, v[j]);

    // A uniform block gets all-zero indices by itself: every entry equals the value.
    I palette[8] = {hi, lo};
    for (int k = 2; k < 8; ++k) palette[k] = lanes::divide<7, 7 * 255, 16>((8 - k) * hi + (k - 1) * lo);
    alignas(32) std::int32_t best_of[16][V];
    for (int j = 0; j < 16; ++j) store(lanes::nearest_level(v[j], palette), best_of[j]);
    for (int l = 0; l < V; ++l) {
        std::uint64_t bits = 0;
        for (int j = 0; j < 16; ++j) bits |= std::uint64_t(best_of[j][l]) << (3 * j);
        Block& block = out[o + l];
        block[0] = static_cast<std::uint8_t>(hi[l]);
        block[1] = static_cast<std::uint8_t>(lo[l]);
        for (int i = 0; i < 6; ++i) block[2 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
}

[[gnu::always_inline]] inline I to_byte(F v) { return lanes::min(lanes::max(lanes::round(v), splat(0)), splat(255)); }

// The chroma scale is chosen per block so small chroma keeps more precision in the colour half.
void scaled_ycocg_part(lanes::Area& r_io, lanes::Area& g_io, lanes::Area& b_io, lanes::IntArea& y_out, int o) {
    F m = splat(0.0f);
    for (int j = 0; j < 16; ++j) {
        const F r = load(r_io[j] + o), g = load(g_io[j] + o), b = load(b_io[j] + o);
        m = lanes::max(m, lanes::max(lanes::abs((r - b) * 0.5f), lanes::abs((2.0f * g - r - b) * 0.25f)));
    }
    const F s = select(m <= 31.0f, splat(4.0f), select(m <= 63.0f, splat(2.0f), splat(1.0f)));
    const F scale_byte = (s - 1.0f) * 8.0f;
    for (int j = 0; j < 16; ++j) {
        const F r = load(r_io[j] + o), g = load(g_io[j] + o), b = load(b_io[j] + o);
        store(lanes::to_float(to_byte(s * (r - b) * 0.5f + 128.0f)), r_io[j] + o);
        store(lanes::to_float(to_byte(s * (2.0f * g - r - b) * 0.25f + 128.0f)), g_io[j] + o);
        store(scale_byte, b_io[j] + o);
        store(lanes::min(lanes::round((r + 2.0f * g + b) * 0.25f), splat(255)), y_out[j] + o);
    }
}

void gather_part(const std::uint8_t* origin, std::size_t stride, bool premultiply, lanes::Area& r, lanes::Area& g,
                 lanes::Area& b, lanes::IntArea& a, int o) {
    for (int row = 0; row < 4; ++row) {
        const std::uint8_t* px = origin + row * stride + 16 * o;
        U w[4], column[4];
        for (int i = 0; i < 4; ++i) std::memcpy(&w[i], px + 4 * V * i, sizeof w[i]);
        lanes::columns(w, column);
        for (int c = 0; c < 4; ++c) {
            const int j = 4 * row + c;
            const U x = column[c];
            I channel[3] = {I(x & 0xFF), I((x >> 8) & 0xFF), I((x >> 16) & 0xFF)};
            const I alpha = I(x >> 24);
            if (premultiply)
                for (I& v : channel) v = lanes::divide<255, 255 * 255 + 127, 24>(v * alpha + 127);
            store(lanes::to_float(channel[0]), r[j] + o);
            store(lanes::to_float(channel[1]), g[j] + o);
            store(lanes::to_float(channel[2]), b[j] + o);
            store(alpha, a[j] + o);
        }
    }
}

void gather(const std::uint8_t* origin, std::size_t stride, bool premultiply, lanes::Area& r, lanes::Area& g,
            lanes::Area& b, lanes::IntArea& a) {
    for (int o = 0; o < lanes::width; o += V) gather_part(origin, stride, premultiply, r, g, b, a, o);
}

void bc1(const lanes::Area& r, const lanes::Area& g, const lanes::Area& b, Lanes& out) {
    for (int o = 0; o < lanes::width; o += V) bc1_part(r, g, b, out, o);
}

void bc4(const lanes::IntArea& values, Lanes& out) {
    for (int o = 0; o < lanes::width; o += V) bc4_part(values, out, o);
}

void scaled_ycocg(lanes::Area& r, lanes::Area& g, lanes::Area& b, lanes::IntArea& y) {
    for (int o = 0; o < lanes::width; o += V) scaled_ycocg_part(r, g, b, y, o);
}

}  // namespace

extern const BlockKernels block_kernels;
const BlockKernels block_kernels{gather, bc1, bc4, scaled_ycocg};

}  // namespace FQ_LANES_ISA
}  // namespace fqc::packets

#include "framequill_lanes/avx2_end.hpp"
