// The answer path's reader for a chat that names no format: the row's
// decoder and divavo's own frames.
#pragma once

#include "dialect/dialect_table.h"
#include "provider/catalogue.h"
#include "answer/formatted_answer.h"

inline formatted_answer frames_reader(provider_dialect dialect, bool streamed = true) {
    return formatted_answer(*dialect::provider_row_for(dialect), dialect::client_row_for(dialect::client_format::frames),
                            dialect::answer_wishes{}, streamed);
}
