#include "bridge/chat_reply.h"


namespace bridge {
namespace {

// Today's reply: one frame holding the answer's text (or a pass-through
// body), answered whole; a streaming client gets it as one chunk.
class plain_reply final : public chat_reply {
 public:
  plain_reply(chat_call call, std::string id, std::time_t created)
      : call_(std::move(call)), id_(std::move(id)), created_(created) {}

  reply_step on_frame(std::string_view payload) override {
    client_tool::exchange_result r;
    r.status = client_tool::exchange_status::ok;
    r.reply = std::string(payload);
    return answered(interpret_chat_reply(r));
  }

  reply_step on_failure(const client_tool::exchange_result& failure) override {
    return answered(interpret_chat_reply(failure));
  }

 private:
  reply_step answered(const chat_outcome& outcome) {
    reply_step step;
    step.last = true;
    step.answer = outcome.failure ? *outcome.failure : render_chat(call_, outcome, id_, created_);
    return step;
  }

  const chat_call call_;
  const std::string id_;
  const std::time_t created_;
};

}  // namespace

std::unique_ptr<chat_reply> plain_reply_reader(chat_call call, std::string id, std::time_t created) {
  return std::make_unique<plain_reply>(std::move(call), std::move(id), created);
}

}  // namespace bridge
