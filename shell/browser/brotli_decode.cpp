/*
 * Decompresses a brotli stream held whole in memory, chunk by chunk, and gives nothing unless the
 * stream reaches its proper end.
 */
#include "shell/browser/brotli_decode.hpp"

#include <brotli/decode.h>

namespace uvo {

std::optional<std::string> brotli_decode(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t avail_in = compressed.size();
  // This starting value only serves to enter the loop.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char chunk[65536];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = reinterpret_cast<uint8_t*>(chunk);
    size_t avail_out = sizeof chunk;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is what the decoder left unused, so only the part it wrote is appended.
    out.append(chunk, sizeof chunk - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // All the input was offered at once, so a decoder asking for more means a truncated stream; that
  // leaves the loop and fails here, as corrupt data does.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace uvo
