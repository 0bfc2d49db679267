#include "app/media_processor.h"

namespace pevra::server {

namespace {
class BasicProcessor : public MediaProcessor {
public:
    Result process(const std::string &, const std::string &, const std::string &, const std::string &) override {
        return {};
    }
};
} // namespace

std::unique_ptr<MediaProcessor> makeMediaProcessor() { return std::make_unique<BasicProcessor>(); }

} // namespace pevra::server
