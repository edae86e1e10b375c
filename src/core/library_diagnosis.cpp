#include "library_diagnosis.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "image_file.h"
#include "platform/console.h"

QString user_path(const QString &path)
{
    const QString caller = environment_file_name("ORV_CALLER_DIR");
    if (caller.isEmpty() || QDir::isAbsolutePath(path))
        return path;
    return QDir(caller).absoluteFilePath(path);
}

QString library_path(const QString &given)
{
    return given.isEmpty() ? QStringLiteral("./") + QLatin1String(library_file_name) : user_path(given);
}

library_diagnosis::library_diagnosis(const QString &absolute_path) : path_(absolute_path)
{
    present_ = QFileInfo::exists(path_);
    if (!present_)
        return;
    // Opened as an image is, so that a FIFO or a device at the path is told
    // at once: the system's loader would open it and wait.
    QFile file;
    open_refusal why = open_refusal::none;
    const QString refusal = open_regular_file(path_, file, &why);
    if (why == open_refusal::folder || why == open_refusal::not_regular) {
        refusal_ = refusal;
        folder_ = why == open_refusal::folder;
    }
}

void library_diagnosis::read_pe()
{
    if (!pe_ && present_ && refusal_.isEmpty() && firmware_library::pe_machine() != 0)
        pe_ = pe_read_file(path_);
}

void library_diagnosis::load()
{
    if (load_tried_ || !refusal_.isEmpty())
        return;
    load_tried_ = true;
    library_ = std::make_unique<firmware_library>(path_);
    loaded_ = library_->loaded();
    load_error_ = library_->error();
    if (!loaded_) {
        // A library of the system's kind, but for another machine (a 32-bit
        // one, say), is told by its headers rather than the loader's words.
        read_pe();
        return;
    }
    for (std::size_t i = 0; i < library_function_names.size(); ++i)
        functions_[i] = library_->resolve(library_function_names[i]);
}

library_diagnosis::verdict library_diagnosis::what() const
{
    if (!refusal_.isEmpty())
        return verdict::not_regular;
    if (!loaded_) {
        if (!present_)
            return verdict::missing;
        const std::uint16_t wanted = firmware_library::pe_machine();
        if (pe_ && wanted != 0 && pe_->has_machine && pe_->machine != wanted)
            return verdict::wrong_machine;
        return verdict::unloadable;
    }
    return missing_function().isEmpty() ? verdict::usable : verdict::lacks_function;
}

QString library_diagnosis::missing_function() const
{
    if (!loaded_)
        return QString();
    for (std::size_t i = 0; i < functions_.size(); ++i)
        if (functions_[i] == nullptr)
            return QLatin1String(library_function_names[i]);
    return QString();
}
