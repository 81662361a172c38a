// The command line's import reader and the window's paste: any file or pasted text splits into
// pieces, and adding them to a watch list judges each one exactly once; every host added passes
// the host check and is already in its normal form.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/core/hostlist.h"
#include "fuzz/support.h"
#include "kit/net/host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!fuzz::small(size)) {
        return 0;
    }
    const std::string_view text = fuzz::text(data, size);
    for (const auto& pieces : {tidemark::read_host_file(text), tidemark::split_hosts(text)}) {
        kit::Json db = {{"assets", kit::Json::array()}, {"state", kit::Json::object()}};
        const auto batch = tidemark::add_hosts(db, pieces, "2026-12-21", 50);
        FUZZ_CHECK(batch.added.size() + batch.already.size() + batch.refused.size() ==
                   pieces.size());
        FUZZ_CHECK(db["assets"].size() == batch.added.size());
        for (const auto& host : batch.added) {
            FUZZ_CHECK(kit::net::is_host(host));
            FUZZ_CHECK(tidemark::host_of(host) == host);
        }
        static_cast<void>(tidemark::batch_message(batch));
    }
    return 0;
}
