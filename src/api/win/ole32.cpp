/*
 * Binds ole32 by handing its table to BindTable, and wraps the stream call, passing the bool as 0
 * or 1 and returning the HRESULT unchanged.
 */
#include "api/win/ole32Procs.h"

#include "api/win/ole32.h"

namespace tessel::ole32 {

ProcTable& Procs() {
    static ProcTable table;
    return table;
}

Error Bind() {
    return BindTable(Procs());
}

} // namespace tessel::ole32

namespace tessel {

std::int32_t CreateStreamOnHGlobal(HGLOBAL block, bool deleteOnRelease, IStream** stream) {
    return ole32::Procs().CreateStreamOnHGlobal(block, deleteOnRelease ? 1 : 0, stream);
}

void ReleaseStream(IStream* stream) {
    if (stream != nullptr) {
        stream->Release();
    }
}

} // namespace tessel
