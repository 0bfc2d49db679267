#pragma once

#include "areas/media/media_service.h"

#include <memory>

namespace pevra::server {

// Thumbnails, poster frames, durations and voice peaks.
std::unique_ptr<MediaProcessor> makeMediaProcessor();

} // namespace pevra::server
