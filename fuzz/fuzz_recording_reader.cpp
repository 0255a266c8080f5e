// libFuzzer target: a recording file through the reader. The first byte picks
// what the rest is:
//   even: the file's bytes as they are (prefix, header, zstd blocks);
//   odd:  a record stream, which this target wraps into a valid file (prefix and
//         one checksummed zstd block), so the mutations reach the record parser
//         past the checksum.
// Checks that reading ends (no hang, bounded), never crashes, leaks or allocates
// without bound, that each record respects the body cap, that every ending but a
// clean one comes with a message, and that reading a block at a time gives the
// same records, ending and message as reading one record at a time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <zstd.h>

#include "varnholt/record/reader.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::string wrap(std::string_view records) {
    varnholt::record::Header h;
    h.symbol = "AAPL";
    std::string file = varnholt::record::encode_prefix(h);
    if (records.empty()) return file;
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    std::string block(ZSTD_compressBound(records.size()), '\0');
    const std::size_t n = ZSTD_compress2(cctx, block.data(), block.size(), records.data(), records.size());
    ZSTD_freeCCtx(cctx);
    check(!ZSTD_isError(n));
    block.resize(n);
    return file + block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string wrapped = (data[0] & 1) != 0 ? wrap(rest) : std::string();
    const std::string_view input = (data[0] & 1) != 0 ? std::string_view(wrapped) : rest;

    using namespace varnholt::record;
    auto reader = RecordingReader::from_memory(input);
    if (!reader) {
        check(!reader.error().empty());
        return 0;
    }
    Record r;
    ReadStatus s;
    // Owned copies, bounded by the block cap (max_block_content) per zstd frame of the input.
    std::vector<std::string> records;
    const auto own = [](const Record& x) {
        return std::to_string(static_cast<int>(x.kind)) + '/' + std::to_string(x.stamp.wall_ns) + '/' +
               std::to_string(x.stamp.mono_ns) + '/' + std::to_string(x.offset) + '/' +
               std::to_string(static_cast<int>(x.event)) + '/' + std::to_string(x.value) + '/' +
               std::to_string(x.text.size()) + '/' + std::string(x.body);
    };
    while ((s = reader->next(r)) == ReadStatus::record) {
        check(r.body.size() <= max_body_size);
        check(r.text.size() <= r.body.size());
        records.push_back(own(r));
    }
    check(reader->next(r) == s);  // the ending stays
    if (s != ReadStatus::end) check(!reader->message().empty());

    auto by_blocks = RecordingReader::from_memory(input);
    check(static_cast<bool>(by_blocks));
    RecordRun run;
    ReadStatus t;
    std::size_t i = 0;
    while ((t = by_blocks->next_records(run)) == ReadStatus::record) {
        check(!run.empty());
        while (run.next(r)) {
            check(i < records.size() && own(r) == records[i]);
            ++i;
        }
    }
    check(i == records.size() && t == s && by_blocks->message() == reader->message());
    return 0;
}
