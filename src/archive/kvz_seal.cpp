/*
 * Seals an already compressed file with AES-256-GCM. Magic and version go first, then a flags byte
 * tells which layout follows: one nonce with a single ciphertext, or a run of records, each with
 * its own length and nonce. Header bytes go to the output and, when a digest is asked for, to a
 * running hash that the sealing call shares.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "archive/kvz_detail.h"
#include "util/crypto.h"

namespace brenmoor::archive {

using namespace detail;

void _write_encrypted_kvz_from_file(const std::string& compressed_path, const std::string& output_path,
                                    const std::string& key_bytes, int compression_preset,
                                    const ProgressFn& progress_callback, std::string_view lang,
                                    std::uint64_t record_size, std::string* sha256_out) {
  // The lower bound keeps the division by record_size below valid; the upper one bounds the length
  // stored in four bytes.
  record_size = std::clamp<std::uint64_t>(record_size, 1, CHUNK_PLAIN_MAX);
  const std::uint64_t size = file_size_of(compressed_path);
  Gcm gcm(key_bytes);
  Fd in = open_read(compressed_path);
  Fd out = open_write(output_path, 0666);
  std::optional<util::Sha256Stream> hasher;
  if (sha256_out) hasher.emplace();
  util::Sha256Stream* hash = hasher ? &*hasher : nullptr;
  auto put = [&](const void* data, std::size_t n) {
    write_all(out.get(), data, n, output_path);
    if (hash) hash->update(data, n);
  };
  std::string head(MAGIC);
  head.push_back(static_cast<char>(VERSION));
  put(head.data(), head.size());
  const TextValues done_values{{"preset", std::to_string(compression_preset)}};
  // A size equal to the threshold, or an empty input, still takes the single block.
  if (size <= CHUNK_ENCRYPT_THRESHOLD) {
    report(progress_callback, 60, lang, "Encrypting AES-256-GCM...");
    report(progress_callback, 80, lang, "Encrypting AES-256-GCM (single block)...");
    std::string nonce = util::random_bytes(NONCE_SIZE);
    std::string head2(1, static_cast<char>(FLAG_COMPRESSED | FLAG_LZMA));
    head2 += nonce;
    put(head2.data(), head2.size());
    gcm.begin_encrypt(nonce);
    seal_stream(gcm, in.get(), size, out.get(), compressed_path, output_path, hash);
    // Closed before the digest is handed out, so an error thrown here leaves sha256_out unset.
    out.close_checked(output_path);
    if (hash) *sha256_out = hash->hex_final();
    report(progress_callback, 100, lang, "LZMA (preset {preset}) and AES-256-GCM encryption completed",
           done_values);
    return;
  }
  const std::uint8_t flags = FLAG_COMPRESSED | FLAG_LZMA | FLAG_CHUNKED;
  put(&flags, 1);
  // Rounded up: 10 bytes in records of 4 give (10 + 3) / 4 = 3.
  const std::uint64_t total = std::max<std::uint64_t>(1, (size + record_size - 1) / record_size);
  std::uint64_t pos = 0, i = 0;
  while (true) {
    // The size is read again each round, so bytes appended meanwhile become further records and i
    // can pass total.
    std::uint64_t now = fd_size(in.get(), compressed_path);
    if (now <= pos) break;
    std::uint64_t len = std::min(record_size, now - pos);
    // Counts ciphertext and tag but not the nonce, stored high byte first.
    std::uint32_t l = static_cast<std::uint32_t>(len + TAG_SIZE);
    std::string rec(4 + NONCE_SIZE, '\0');
    rec[0] = static_cast<char>(l >> 24);
    rec[1] = static_cast<char>(l >> 16);
    rec[2] = static_cast<char>(l >> 8);
    rec[3] = static_cast<char>(l);
    // All records share one key, and GCM breaks if a nonce repeats under it.
    std::string nonce = util::random_bytes(NONCE_SIZE);
    std::memcpy(rec.data() + 4, nonce.data(), NONCE_SIZE);
    put(rec.data(), rec.size());
    gcm.begin_encrypt(nonce);
    seal_stream(gcm, in.get(), len, out.get(), compressed_path, output_path, hash);
    pos += len;
    ++i;
    // With total 3, the first record gives 60 + 13 = 73; a fourth would give 113, hence the cap.
    int pct = std::min<int>(100, 60 + static_cast<int>(std::floor(static_cast<double>(i) / total * 40)));
    report(progress_callback, pct, lang, "Encrypting AES-256-GCM (chunk {current}/{total})...",
           {{"current", std::to_string(i)}, {"total", std::to_string(total)}});
  }
  out.close_checked(output_path);
  if (hash) *sha256_out = hash->hex_final();
  report(progress_callback, 100, lang, "LZMA (preset {preset}) and AES-256-GCM encryption completed",
         done_values);
}

}  // namespace brenmoor::archive
