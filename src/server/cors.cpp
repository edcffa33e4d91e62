/*
 * Holds one fixed table of cross-origin headers and answers preflight requests with a 204, for
 * which it passes on just the tus headers.
 */
#include "server/cors.hpp"

#include "server/http_response.hpp"

namespace vesk {

const CrossOriginHeaders& cross_origin_headers() {
    // Static storage keeps the returned reference valid for the whole run. The array size in the
    // header must match the number of pairs: a missing pair would leave an empty name and value,
    // and an extra one would not compile.
    static constexpr CrossOriginHeaders kHeaders{{
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "GET,HEAD,POST,PUT,PATCH,DELETE,OPTIONS"},
        {"Access-Control-Allow-Headers",
         "Authorization,Content-Type,Tus-Resumable,Upload-Length,Upload-Offset,Upload-Metadata,"
         "X-Ostrel-Chunk-Length,X-Movaquintero-Chunk-Length,X-Ostrel-Public-Reservation,"
         "X-Movaquintero-Public-Reservation,X-Ostrel-Kesta-Space,X-Movaquintero-Kesta-Space,"
         "X-Ostrel-Kesta-Room,X-Movaquintero-Kesta-Room,X-Ostrel-Storage-Move,"
         "X-Ostrel-Storage-Metadata"},
        {"Access-Control-Expose-Headers",
         "Location,Tus-Resumable,Tus-Version,Tus-Extension,Tus-Max-Size,Upload-Length,"
         "Upload-Offset,Upload-Metadata,Accept-Ranges,Content-Length,Content-Range,ETag"},
        {"Access-Control-Max-Age", "600"},
        {"Access-Control-Allow-Private-Network", "true"},
    }};
    return kHeaders;
}

Status respond_preflight(ResponseStream& stream) {
    return write_response(stream, 204, "No Content", tus_headers());
}

}  // namespace vesk
