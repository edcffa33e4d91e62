/*
 * Builds the fixed tus headers, announcing version 1.0.0 with creation and termination.
 */
#include "server/http_headers.hpp"

namespace vesk {

HeaderList tus_headers() {
    return {{"Tus-Resumable", "1.0.0"}, {"Tus-Version", "1.0.0"}, {"Tus-Extension", "creation,termination"}};
}

}  // namespace vesk
