// The PNM reader on arbitrary bytes, through a memory stream. Reader
// failures are exceptions, so a rejected file ends the input, not the process.
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "pnm/pnm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;  // fmemopen refuses an empty block
    std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!f) return 0;
    for (bool halve : {false, true}) {
        std::rewind(f);
        try {
            spot::owned_buffer<double> img = spot::read_pnm_stream(f, "fuzz", "fuzz", halve);
            // Every sample of an accepted file lies in [0, 1].
            for (std::size_t i = 0; i < img->size(); ++i)
                if (!(img->data[i] >= 0.0 && img->data[i] <= 1.0)) __builtin_trap();
        } catch (const spot::pnm_error&) {
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }
    std::fclose(f);
    return 0;
}
