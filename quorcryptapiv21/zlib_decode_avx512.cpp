// AVX-512 form of the zlib decoder's symbol loop. The loop is the plain one (zlib_block.h); what
// differs is the copy of a match: one that is at most 32 bytes long and starts at least as far
// back as it is long (so it reads no byte it writes) is one byte-masked load and one byte-masked
// store of 32 bytes. The masks hold exactly the match's bytes, so nothing beyond its end is
// read or written, as with the plain copy, and the copy takes no branch on the match's length,
// which in text changes from one match to the next and defeats prediction. Everything else
// takes the plain copy. The whole file is compiled for AVX-512F, BW and VL and for BMI2;
// callers reach it only when cpuid reports them and the operating system saves the 512-bit and
// mask registers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/simd_target.h"
#include "crypto/vector_scrub.h"
#include "quorcryptapiv21/zlib_decode.h"

#if QUOR_X86
#include <immintrin.h>

QUOR_TARGET_BEGIN("avx512f,avx512bw,avx512vl,bmi2")

#include "quorcryptapiv21/zlib_block.h"

namespace {

struct MaskedCopy {
  static void Copy(uint8_t* out, size_t dist, size_t len) {
    if (len <= 32 && dist >= len) {
      const __mmask32 bytes = _bzhi_u32(~0u, static_cast<unsigned>(len));
      _mm256_mask_storeu_epi8(out, bytes, _mm256_maskz_loadu_epi8(bytes, out - dist));
      return;
    }
    PlainCopy::Copy(out, dist, len);
  }
};

// The block, through ScrubbedVectorCall below: the plaintext the copies held leaves no trace in
// a register or in the loop's frame, which holds a few registers' spills (512 bytes are wiped).
struct BlockCall {
  ZlibBlock* s;
  const uint32_t* lit;
  unsigned litBits;
  const uint32_t* dist;
  unsigned distBits;
};

QUOR_VECTOR_ENTRY ZlibDecodeResult BlockScrubbed(void* context) {
  const BlockCall* c = static_cast<const BlockCall*>(context);
  return DecodeBlock<MaskedCopy>(c->s, c->lit, c->litBits, c->dist, c->distBits);
}

}  // namespace

QUOR_VECTOR_ENTRY ZlibDecodeResult ZlibBlockAvx512(ZlibBlock* s, const uint32_t* lit,
                                                   unsigned litBits, const uint32_t* dist,
                                                   unsigned distBits) {
  BlockCall call{s, lit, litBits, dist, distBits};
  return ScrubbedVectorCall<512, ZlibDecodeResult>(VectorRegisters::Avx512, &BlockScrubbed, &call);
}

QUOR_TARGET_END

#else

#include "quorcryptapiv21/zlib_block.h"

ZlibDecodeResult ZlibBlockAvx512(ZlibBlock* s, const uint32_t* lit, unsigned litBits,
                                 const uint32_t* dist, unsigned distBits) {
  return DecodeBlock<PlainCopy>(s, lit, litBits, dist, distBits);
}

#endif
