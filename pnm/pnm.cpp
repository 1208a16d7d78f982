// STUB: replaced by the PNM reader and writer.
#include "pnm/pnm.h"
namespace spot {
void stream_closer::operator()(std::FILE* f) const noexcept {
    if (f && f != stdin && f != stdout && f != stderr) std::fclose(f);
}
owned_buffer<double> read_pnm_image(const char*, const char*, bool) {
    throw pnm_error("pnm: not implemented\n");
}
int write_pnm_image(const char*, const buffer<double>&) { return 0; }
}  // namespace spot
