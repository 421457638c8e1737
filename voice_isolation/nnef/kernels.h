// The arithmetic of the runtime's operators on plain float arrays. Loops run
// over the innermost, contiguous extent so that the compiler vectorises them;
// matrix-vector products are written as sums of scaled weight rows (the
// weights stored transposed) so that the weights stream through memory once
// per call and no floating-point reduction has to be reordered.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavo::nnef::kernels {

struct ConvDims {
  int64_t batch, channels, frames, width;  // input [N, C, T, W]
  int64_t out_channels, kernel, pad_begin, stride, groups, out_width;
};

// y [N, O, 1, W'] = conv(x, filter [O, C/g, T, K]) + bias (bias may be null).
void conv(const ConvDims& d, const float* x, const float* filter, const float* bias, float* y);

// The same with the filter laid out output channel innermost, fo [g][C/g][T][K][O/g]:
// each input value then scales one contiguous row of the group's outputs,
// which suits convolutions with many output channels per group. acc holds
// O / groups floats.
void conv_channel_inner(const ConvDims& d, const float* x, const float* fo, const float* bias,
                        float* acc, float* y);

// y [N, O, 1, W'] = transposed conv(x [N, C, 1, W], filter [C, O/g, 1, K]) + bias.
void deconv(const ConvDims& d, const float* x, const float* filter, const float* bias, float* y);

// y[r][:] = x[r][:] times w [K, M], for `rows` rows.
void matmul(int64_t rows, int64_t k, int64_t m, const float* x, const float* w, float* y);

// y [R, G, H] = x [R, G, I] times w [G, I, H] per group.
void group_matmul(int64_t rows, int64_t groups, int64_t in, int64_t out, const float* x,
                  const float* w, float* y);

// One GRU step for `batch` sequences: wt [I, 3H] and rt [H, 3H] are the
// transposed input and recurrent weights, bias [2, 3H]; h [B, H] is read and
// replaced by the new state, which is also written to y. scratch holds 6H.
void gru_step(int64_t batch, int64_t in, int64_t hidden, const float* x, const float* wt,
              const float* rt, const float* bias, float* h, float* scratch, float* y);

// Whether conv_channel_inner suits a convolution with these extents.
inline bool prefers_channel_inner(int64_t out_channels, int64_t groups) {
  return out_channels / groups >= 8;
}

void relu(int64_t n, const float* x, float* y);
void sigmoid(int64_t n, const float* x, float* y);
void tanh(int64_t n, const float* x, float* y);

}  // namespace kavo::nnef::kernels
