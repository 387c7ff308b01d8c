// zlib inflation of compressed archive content, bounded in output.
#include "library/signature/EntrustFile.h"

#include <algorithm>
#include <new>

#include <zlib.h>

struct EntrustInflateState {
    z_stream stream{};
    bool finished = false;
    int64_t total = 0;
};

namespace {

// Output is produced in pieces of this size, however small the input block.
constexpr size_t INFLATE_CHUNK = 64 * 1024;

void Release(EntrustInflateState** state) {
    if (*state) {
        inflateEnd(&(*state)->stream);
        delete *state;
        *state = nullptr;
    }
}

}  // namespace

int InflateBuffer(EntrustInflateState** state, int callNumber, const unsigned char* in, int64_t inLen,
                  std::vector<unsigned char>* out, int64_t* totalCount, int64_t maxInflated) {
    if (!state || !out || inLen < 0 || (!in && inLen > 0))
        return 1;
    if (callNumber == 0) {
        Release(state);
        *state = new (std::nothrow) EntrustInflateState;
        if (!*state)
            return 1;
        if (inflateInit(&(*state)->stream) != Z_OK) {
            delete *state;
            *state = nullptr;
            return 1;
        }
    }
    EntrustInflateState* s = *state;
    if (!s)
        return 1;
    if (s->finished) {
        if (inLen > 0) {
            Release(state);
            return 1;
        }
        if (totalCount)
            *totalCount = s->total;
        return 0;
    }

    z_stream& z = s->stream;
    unsigned char chunk[INFLATE_CHUNK];
    // zlib counts input in uInt: a block larger than that is fed in turns.
    const unsigned char* next = in;
    int64_t left = inLen;
    for (;;) {
        if (z.avail_in == 0 && left > 0) {
            uInt piece = uInt(std::min<int64_t>(left, 1 << 30));
            z.next_in = const_cast<Bytef*>(next);
            z.avail_in = piece;
            next += piece;
            left -= piece;
        }
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        int rc = inflate(&z, Z_SYNC_FLUSH);
        const size_t produced = sizeof chunk - z.avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            Release(state);
            return 1;
        }
        if (produced > 0) {
            if (s->total + int64_t(produced) > maxInflated) {
                Release(state);
                return 1;
            }
            out->insert(out->end(), chunk, chunk + produced);
            s->total += int64_t(produced);
        }
        if (rc == Z_STREAM_END) {
            s->finished = true;
            // Bytes after the end of the compressed stream are not part of any content.
            if (z.avail_in > 0 || left > 0) {
                Release(state);
                return 1;
            }
            break;
        }
        // Output room left over and no input left: the block is used up.
        if (z.avail_out > 0 && z.avail_in == 0 && left == 0)
            break;
        // No progress at all with input at hand cannot happen with a sound stream.
        if (rc == Z_BUF_ERROR && produced == 0 && (z.avail_in > 0 || left > 0)) {
            Release(state);
            return 1;
        }
    }
    z.next_in = nullptr;
    if (totalCount)
        *totalCount = s->total;
    return 0;
}

bool InflateBufferFinished(const EntrustInflateState* state) {
    return state && state->finished;
}

void InflateBufferEnd(EntrustInflateState** state) {
    if (state)
        Release(state);
}
