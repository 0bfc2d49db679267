#pragma once
// A video back-end without a picture for screen tests: the test sets what it reports, and a
// subclass decides how it opens.

#include "ui/media/video_backend.h"

#include <functional>

namespace pevra::test {

class FakeVideoBackend : public VideoBackend {
public:
    void play() override { set([](VideoValue &v) { v.playing = true; }); }
    void pause() override { set([](VideoValue &v) { v.playing = false; }); }
    void seek(std::chrono::milliseconds to) override { set([&](VideoValue &v) { v.positionMs = to.count(); }); }
    void setVolume(double volume) override { set([&](VideoValue &v) { v.volume = volume; }); }
    VideoValue value() const override { return v_; }
    QImage frame() const override { return {}; }
    void set(const std::function<void(VideoValue &)> &change) {
        change(v_);
        emit changed();
    }

private:
    VideoValue v_;
};

} // namespace pevra::test
