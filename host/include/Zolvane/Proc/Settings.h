// Settings objects: plain values that configure framework objects. Each
// concrete class carries a static CLASS_ID equal to its own class name and
// returns it from GetClassId(). Settings take no locks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Zolvane/Core/Property.h"
#include "Zolvane/Proc/PixelFormat.h"

namespace Zolvane::Proc {

class Settings {
  public:
    virtual ~Settings() = default;
    virtual const std::string& GetClassId() const = 0;
    virtual std::unique_ptr<Settings> Clone() const = 0;
    // The base compares the classes only; classes with fields of their own refine it.
    virtual bool IsEqualTo(const Settings& other) const {
        return GetClassId() == other.GetClassId();
    }
    // The base holds nothing to be empty of, so it reports false.
    virtual bool IsEmpty() const { return false; }
    // The base reads nothing: a settings class without serialized fields.
    virtual void Deserialize(const Core::Property& /*from*/) {}

  protected:
    Settings() = default;
    Settings(const Settings&) = default;
    Settings& operator=(const Settings&) = default;
};

// The formats a pixel-format converter may deliver, most wanted first. With
// keepAllowed, a frame already in a listed format passes unchanged; without
// it, every frame is converted into the first format.
class SettingsPixelFormatConverter : public Settings {
  public:
    inline static const std::string CLASS_ID{"SettingsPixelFormatConverter"};

    SettingsPixelFormatConverter() = default;
    SettingsPixelFormatConverter(PixFmt pixFmt, bool keepAllowed)
        : m_pixFmts{pixFmt}, m_keepAllowed(keepAllowed) {}
    SettingsPixelFormatConverter(std::vector<PixFmt> pixFmts, bool keepAllowed)
        : m_pixFmts(std::move(pixFmts)), m_keepAllowed(keepAllowed) {}

    const std::string& GetClassId() const override { return CLASS_ID; }
    std::unique_ptr<Settings> Clone() const override {
        return std::make_unique<SettingsPixelFormatConverter>(*this);
    }
    bool IsEqualTo(const Settings& other) const override;
    bool IsEmpty() const override { return m_pixFmts.empty(); }

    const std::vector<PixFmt>& GetPixFmts() const noexcept { return m_pixFmts; }
    void AddPixFmt(PixFmt pixFmt) { m_pixFmts.push_back(pixFmt); }
    bool KeepsAllowed() const noexcept { return m_keepAllowed; }
    bool IsAllowedFormat(PixFmt pixFmt) const noexcept;

    friend bool operator==(const SettingsPixelFormatConverter& a,
                           const SettingsPixelFormatConverter& b) {
        return a.m_pixFmts == b.m_pixFmts && a.m_keepAllowed == b.m_keepAllowed;
    }

  private:
    std::vector<PixFmt> m_pixFmts;
    bool m_keepAllowed = true;
};

// The frame uploader has no options of its own.
class SettingsFrameUploader : public Settings {
  public:
    inline static const std::string CLASS_ID{"SettingsFrameUploader"};
    const std::string& GetClassId() const override { return CLASS_ID; }
    std::unique_ptr<Settings> Clone() const override {
        return std::make_unique<SettingsFrameUploader>(*this);
    }
};

// Names of effect implementations.
struct ImplNames {
    inline static const std::string DEFAULT{"default"};
    inline static const std::string OGL{"ogl"};
    inline static const std::string ZOLVANE{"zolvane"};
};

}  // namespace Zolvane::Proc
