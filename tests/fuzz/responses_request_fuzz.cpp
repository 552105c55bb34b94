// Fuzzes the Responses request reader and writer: any client body either is
// refused with a message or reads into a chat that writes a Responses body;
// that body reads again, and once a body has been through one round (which
// drops what has no form, and so may join turns), another round keeps it
// byte for byte.
#include "dialect/responses/request_decode.h"
#include "dialect/responses/request_encode.h"
#include "fuzz_check.h"
#include "fuzz_json.h"

#include <json-c/json.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string json(reinterpret_cast<const char*>(data), size);
    canonical::chat_request request;
    std::string error;
    if (!dialect::responses::decode_request(json, &request, &error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    const std::string body = dialect::responses::encode_request(request, "fuzz-model");
    json_object* parsed = parse_whole_json(body.data(), body.size(), true);
    FUZZ_CHECK(json_object_is_type(parsed, json_type_object));
    json_object_put(parsed);

    canonical::chat_request again;
    FUZZ_CHECK(dialect::responses::decode_request(body, &again, &error));
    const std::string settled = dialect::responses::encode_request(again, "fuzz-model");
    FUZZ_CHECK(dialect::responses::decode_request(settled, &again, &error));
    FUZZ_CHECK(dialect::responses::encode_request(again, "fuzz-model") == settled);
    return 0;
}
