/*
 * Computes MD5 digests incrementally. Update feeds bytes into a 64-byte buffer and hands each full
 * block to Transform, which folds it into the four-word state, while a 64-bit bit count is kept in
 * two 32-bit halves. Finalize appends the padding and the little-endian bit count, then writes the
 * state out as the 16-byte digest. HexDigest and RawDigest finalize on first use, and any Update
 * after that is ignored until Init resets the object. The file-path constructor hashes only
 * regular files and reads just the byte ranges QuickMd5Ranges picks, so a large file's fingerprint
 * covers its head and tail rather than the whole.
 */
#include "common/md5.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unique_fd.h"

namespace {

constexpr size_t kStreamPiece = 1024;

inline uint32_t RotateLeft(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

void EncodeLittleEndian(unsigned char* out, const uint32_t* in, size_t length) {
  for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
    out[j] = static_cast<unsigned char>(in[i] & 0xff);
    out[j + 1] = static_cast<unsigned char>((in[i] >> 8) & 0xff);
    out[j + 2] = static_cast<unsigned char>((in[i] >> 16) & 0xff);
    out[j + 3] = static_cast<unsigned char>((in[i] >> 24) & 0xff);
  }
}

}  // namespace

CMd5Hash::CMd5Hash() { Init(); }

// When the file cannot be opened, is not regular, or a read ends early, the object keeps whatever
// was hashed so far and still finalizes normally.
CMd5Hash::CMd5Hash(const std::string& filePath) {
  Init();
  // O_NONBLOCK keeps a FIFO from stalling the open; regular files ignore it.
  UniqueFd file(open(filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return;
  struct stat st;
  // Only regular files have a fingerprint; anything else hashes as no input.
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;

  Md5Range ranges[2];
  // There are at most two ranges: the whole file when it is at most kQuickMd5WholeLimit bytes,
  // otherwise its first and last kQuickMd5Part bytes.
  const int count = QuickMd5Ranges(static_cast<uint64_t>(st.st_size), ranges);
  unsigned char piece[8192];
  for (int r = 0; r < count; ++r) {
    uint64_t offset = ranges[r].offset;
    uint64_t left = ranges[r].length;
    while (left > 0) {
      const size_t want = left < sizeof(piece) ? static_cast<size_t>(left) : sizeof(piece);
      // pread takes the offset itself, so moving between the two ranges needs no seek and the
      // descriptor's position is never used.
      const ssize_t n = pread(file.get(), piece, want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the file shrank meanwhile: hash what is there
      Update(piece, static_cast<size_t>(n));
      offset += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
    }
  }
}

// Besides setting the starting state, this clears the count, buffer and digest, so an object can
// be reused after Finalize.
void CMd5Hash::Init() {
  m_finalized = false;
  m_state[0] = 0x67452301;
  m_state[1] = 0xefcdab89;
  m_state[2] = 0x98badcfe;
  m_state[3] = 0x10325476;
  m_count[0] = m_count[1] = 0;
  std::memset(m_buffer, 0, sizeof(m_buffer));
  std::memset(m_digest, 0, sizeof(m_digest));
}

void CMd5Hash::Update(const unsigned char* data, size_t length) {
  if (m_finalized || length == 0 || !data) return;
  // index is the byte count modulo 64, taken from the bit count. After 70 bytes the count is 560
  // bits and index is 6, so 58 more bytes complete the buffered block.
  size_t index = (m_count[0] >> 3) & 0x3f;

  // The low word gets length*8 and carries into the high word when it wraps. The high word also
  // gets the bits of length*8 above 32, which is length >> 29.
  const uint64_t bits = static_cast<uint64_t>(length) << 3;
  const uint32_t low = static_cast<uint32_t>(bits);
  m_count[0] += low;
  if (m_count[0] < low) ++m_count[1];
  m_count[1] += static_cast<uint32_t>(static_cast<uint64_t>(length) >> 29);

  const size_t partLen = 64 - index;
  size_t i = 0;
  if (length >= partLen) {
    std::memcpy(&m_buffer[index], data, partLen);
    Transform(m_buffer);
    // Whole 64-byte blocks are transformed straight from the caller's data without passing through
    // the buffer; i + 63 < length means a full block still remains.
    for (i = partLen; i + 63 < length; i += 64) Transform(&data[i]);
    index = 0;
  }
  // The remainder, under 64 bytes, waits in the buffer for the next Update or for Finalize.
  std::memcpy(&m_buffer[index], &data[i], length - i);
}

// Reads in 1024-byte pieces. The last short read sets failbit, but gcount still reports its bytes,
// so they are hashed before the loop ends. A stream that is not good at the start adds nothing.
void CMd5Hash::UpdateFromStream(std::istream& in) {
  if (!in.good()) return;
  char piece[kStreamPiece];
  while (in) {
    in.read(piece, sizeof(piece));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    Update(reinterpret_cast<const unsigned char*>(piece), static_cast<size_t>(got));
  }
}

void CMd5Hash::Finalize() {
  if (m_finalized) return;
  unsigned char bits[8];
  // The bit count is captured before padding, because the padding's own Update calls advance
  // m_count.
  EncodeLittleEndian(bits, m_count, 8);

  // This is 0x80 followed by zeros: the single 1 bit and then the zero fill of the padding.
  static const unsigned char kPadding[64] = {0x80};
  const size_t index = (m_count[0] >> 3) & 0x3f;
  // Pads so the data ends 8 bytes short of a block boundary: index 0 pads 56 bytes, index 56 pads
  // 64, and index 60 pads 60. The 8 count bytes then fill the block exactly.
  const size_t padLen = index < 56 ? 56 - index : 120 - index;
  Update(kPadding, padLen);
  Update(bits, 8);

  EncodeLittleEndian(m_digest, m_state, 16);
  std::memset(m_buffer, 0, sizeof(m_buffer));
  // This is set last, so that the two padding Updates above are not ignored.
  m_finalized = true;
}

std::string CMd5Hash::HexDigest() {
  Finalize();
  return BytesToHex(m_digest, sizeof(m_digest));
}

const unsigned char* CMd5Hash::RawDigest() {
  Finalize();
  return m_digest;
}

// Writes two lowercase hex characters per byte, high nibble first: 0x3f gives "3f".
std::string CMd5Hash::BytesToHex(const unsigned char* bytes, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

// Reads little-endian words: bytes 01 02 03 04 become 0x04030201. length is in bytes and is
// stepped in fours.
void CMd5Hash::Decode(uint32_t* out, const unsigned char* in, size_t length) {
  for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
    out[i] = static_cast<uint32_t>(in[j]) | (static_cast<uint32_t>(in[j + 1]) << 8) |
             (static_cast<uint32_t>(in[j + 2]) << 16) | (static_cast<uint32_t>(in[j + 3]) << 24);
  }
}

namespace {

// One step of a round, written out for each of the 64: the message word and the constants are
// then fixed at compile time, and no step waits on a branch or a table.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t), int kWord, uint32_t kRotate, uint32_t kConstant>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, const uint32_t* x) {
  // Adds the round function, the message word and the constant to a, rotates the sum, then adds b.
  // The callers shift the roles of a, b, c and d, so each step updates the next word.
  a = b + RotateLeft(a + F(b, c, d) + x[kWord] + kConstant, kRotate);
}
// RoundF picks, bit by bit, c where b is 1 and d where b is 0, the same as (b & c) | (~b & d).
// RoundG likewise picks b where d is 1 and c elsewhere.
inline uint32_t RoundF(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t RoundG(uint32_t b, uint32_t c, uint32_t d) { return c ^ (d & (b ^ c)); }
inline uint32_t RoundH(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t RoundI(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

}  // namespace

void CMd5Hash::Transform(const unsigned char block[64]) {
  uint32_t x[16];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(x, block, sizeof x);  // the words are little-endian already: one copy
#else
  Decode(x, block, 64);
#endif
  uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];

  Step<RoundF, 0, 7, 0xd76aa478>(a, b, c, d, x);
  Step<RoundF, 1, 12, 0xe8c7b756>(d, a, b, c, x);
  Step<RoundF, 2, 17, 0x242070db>(c, d, a, b, x);
  Step<RoundF, 3, 22, 0xc1bdceee>(b, c, d, a, x);
  Step<RoundF, 4, 7, 0xf57c0faf>(a, b, c, d, x);
  Step<RoundF, 5, 12, 0x4787c62a>(d, a, b, c, x);
  Step<RoundF, 6, 17, 0xa8304613>(c, d, a, b, x);
  Step<RoundF, 7, 22, 0xfd469501>(b, c, d, a, x);
  Step<RoundF, 8, 7, 0x698098d8>(a, b, c, d, x);
  Step<RoundF, 9, 12, 0x8b44f7af>(d, a, b, c, x);
  Step<RoundF, 10, 17, 0xffff5bb1>(c, d, a, b, x);
  Step<RoundF, 11, 22, 0x895cd7be>(b, c, d, a, x);
  Step<RoundF, 12, 7, 0x6b901122>(a, b, c, d, x);
  Step<RoundF, 13, 12, 0xfd987193>(d, a, b, c, x);
  Step<RoundF, 14, 17, 0xa679438e>(c, d, a, b, x);
  Step<RoundF, 15, 22, 0x49b40821>(b, c, d, a, x);

  Step<RoundG, 1, 5, 0xf61e2562>(a, b, c, d, x);
  Step<RoundG, 6, 9, 0xc040b340>(d, a, b, c, x);
  Step<RoundG, 11, 14, 0x265e5a51>(c, d, a, b, x);
  Step<RoundG, 0, 20, 0xe9b6c7aa>(b, c, d, a, x);
  Step<RoundG, 5, 5, 0xd62f105d>(a, b, c, d, x);
  Step<RoundG, 10, 9, 0x02441453>(d, a, b, c, x);
  Step<RoundG, 15, 14, 0xd8a1e681>(c, d, a, b, x);
  Step<RoundG, 4, 20, 0xe7d3fbc8>(b, c, d, a, x);
  Step<RoundG, 9, 5, 0x21e1cde6>(a, b, c, d, x);
  Step<RoundG, 14, 9, 0xc33707d6>(d, a, b, c, x);
  Step<RoundG, 3, 14, 0xf4d50d87>(c, d, a, b, x);
  Step<RoundG, 8, 20, 0x455a14ed>(b, c, d, a, x);
  Step<RoundG, 13, 5, 0xa9e3e905>(a, b, c, d, x);
  Step<RoundG, 2, 9, 0xfcefa3f8>(d, a, b, c, x);
  Step<RoundG, 7, 14, 0x676f02d9>(c, d, a, b, x);
  Step<RoundG, 12, 20, 0x8d2a4c8a>(b, c, d, a, x);

  Step<RoundH, 5, 4, 0xfffa3942>(a, b, c, d, x);
  Step<RoundH, 8, 11, 0x8771f681>(d, a, b, c, x);
  Step<RoundH, 11, 16, 0x6d9d6122>(c, d, a, b, x);
  Step<RoundH, 14, 23, 0xfde5380c>(b, c, d, a, x);
  Step<RoundH, 1, 4, 0xa4beea44>(a, b, c, d, x);
  Step<RoundH, 4, 11, 0x4bdecfa9>(d, a, b, c, x);
  Step<RoundH, 7, 16, 0xf6bb4b60>(c, d, a, b, x);
  Step<RoundH, 10, 23, 0xbebfbc70>(b, c, d, a, x);
  Step<RoundH, 13, 4, 0x289b7ec6>(a, b, c, d, x);
  Step<RoundH, 0, 11, 0xeaa127fa>(d, a, b, c, x);
  Step<RoundH, 3, 16, 0xd4ef3085>(c, d, a, b, x);
  Step<RoundH, 6, 23, 0x04881d05>(b, c, d, a, x);
  Step<RoundH, 9, 4, 0xd9d4d039>(a, b, c, d, x);
  Step<RoundH, 12, 11, 0xe6db99e5>(d, a, b, c, x);
  Step<RoundH, 15, 16, 0x1fa27cf8>(c, d, a, b, x);
  Step<RoundH, 2, 23, 0xc4ac5665>(b, c, d, a, x);

  Step<RoundI, 0, 6, 0xf4292244>(a, b, c, d, x);
  Step<RoundI, 7, 10, 0x432aff97>(d, a, b, c, x);
  Step<RoundI, 14, 15, 0xab9423a7>(c, d, a, b, x);
  Step<RoundI, 5, 21, 0xfc93a039>(b, c, d, a, x);
  Step<RoundI, 12, 6, 0x655b59c3>(a, b, c, d, x);
  Step<RoundI, 3, 10, 0x8f0ccc92>(d, a, b, c, x);
  Step<RoundI, 10, 15, 0xffeff47d>(c, d, a, b, x);
  Step<RoundI, 1, 21, 0x85845dd1>(b, c, d, a, x);
  Step<RoundI, 8, 6, 0x6fa87e4f>(a, b, c, d, x);
  Step<RoundI, 15, 10, 0xfe2ce6e0>(d, a, b, c, x);
  Step<RoundI, 6, 15, 0xa3014314>(c, d, a, b, x);
  Step<RoundI, 13, 21, 0x4e0811a1>(b, c, d, a, x);
  Step<RoundI, 4, 6, 0xf7537e82>(a, b, c, d, x);
  Step<RoundI, 11, 10, 0xbd3af235>(d, a, b, c, x);
  Step<RoundI, 2, 15, 0x2ad7d2bb>(c, d, a, b, x);
  Step<RoundI, 9, 21, 0xeb86d391>(b, c, d, a, x);

  // The block's result is added to the previous state rather than stored over it.
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
  // Clears the decoded words so the message does not stay on the stack.
  std::memset(x, 0, sizeof(x));
}

// Returns how many ranges were written into out, either 1 or 2.
int QuickMd5Ranges(uint64_t fileSize, Md5Range out[2]) {
  if (fileSize <= kQuickMd5WholeLimit) {
    out[0] = {0, fileSize};
    return 1;
  }
  out[0] = {0, kQuickMd5Part};
  out[1] = {fileSize - kQuickMd5Part, kQuickMd5Part};
  return 2;
}
