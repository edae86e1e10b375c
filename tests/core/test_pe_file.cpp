// pe_read on small PE files made here: the machine, the kind of optional
// header and the imported DLLs of whole ones; for broken ones an error and
// no read beyond the end (ASan watches that: every image is a buffer of its
// exact size). And pe_read_file on a DLL of this build.

#include <QtTest>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pe_file.h"

namespace {

// An image with one section (.idata) that holds the import table and the
// names, as the linkers lay it out.
struct image_spec
{
    std::uint16_t machine = pe_machine::x86_64;
    std::uint16_t magic = 0x20b;
    std::vector<std::string> imports;
    bool import_directory = true;
};

constexpr std::uint32_t pe_offset = 0x40;
constexpr std::uint32_t section_rva = 0x1000;
constexpr std::uint32_t section_file = 0x200;
constexpr std::uint32_t section_size = 0x200;

void put16(std::vector<unsigned char> &b, std::size_t at, std::uint16_t v)
{
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}

void put32(std::vector<unsigned char> &b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Offsets of the fields the cases below break.
constexpr std::size_t coff = pe_offset + 4;
constexpr std::size_t optional = coff + 20;

std::size_t directories(std::uint16_t magic)
{
    return optional + (magic == 0x20b ? 112 : 96);
}

std::vector<unsigned char> make_image(const image_spec &spec)
{
    std::vector<unsigned char> b(section_file + section_size, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x3c, pe_offset);
    std::memcpy(&b[pe_offset], "PE\0\0", 4);
    const std::uint16_t optional_size = spec.magic == 0x20b ? 240 : 224;
    put16(b, coff, spec.machine);
    put16(b, coff + 2, 1);
    put16(b, coff + 16, optional_size);
    put16(b, optional, spec.magic);
    const std::size_t dirs = directories(spec.magic);
    put32(b, dirs - 4, 16);
    const std::uint32_t descriptors = static_cast<std::uint32_t>(20 * (spec.imports.size() + 1));
    if (spec.import_directory) {
        put32(b, dirs + 8, section_rva);
        put32(b, dirs + 12, descriptors);
    }
    const std::size_t table = optional + optional_size;
    std::memcpy(&b[table], ".idata\0\0", 8);
    put32(b, table + 8, section_size);
    put32(b, table + 12, section_rva);
    put32(b, table + 16, section_size);
    put32(b, table + 20, section_file);
    std::uint32_t name = descriptors;
    for (std::size_t i = 0; i < spec.imports.size(); ++i) {
        put32(b, section_file + 20 * i + 12, section_rva + name);
        std::memcpy(&b[section_file + name], spec.imports[i].c_str(), spec.imports[i].size() + 1);
        name += static_cast<std::uint32_t>(spec.imports[i].size() + 1);
    }
    return b;
}

// pe_read on a heap block of exactly the image's size.
pe_info read(const std::vector<unsigned char> &bytes)
{
    std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size() ? bytes.size() : 1]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    return pe_read(exact.get(), bytes.size());
}

QStringList names(const std::vector<std::string> &imports)
{
    QStringList list;
    for (const std::string &s : imports)
        list << QString::fromStdString(s);
    return list;
}

using image_fault = void (*)(std::vector<unsigned char> &);

} // namespace

Q_DECLARE_METATYPE(image_fault)

class test_pe_file : public QObject
{
    Q_OBJECT

private slots:
    void whole_images_data()
    {
        QTest::addColumn<int>("machine");
        QTest::addColumn<int>("magic");
        QTest::addColumn<QStringList>("imports");
        QTest::addColumn<bool>("import_directory");
        QTest::newRow("x86-64, PE32+, two imports")
            << int(pe_machine::x86_64) << 0x20b << QStringList{"KERNEL32.dll", "msvcrt.dll"} << true;
        QTest::newRow("32-bit x86, PE32") << int(pe_machine::x86) << 0x10b << QStringList{"USER32.dll"} << true;
        QTest::newRow("ARM64, empty import table") << int(pe_machine::arm64) << 0x20b << QStringList() << true;
        QTest::newRow("no import directory") << int(pe_machine::x86_64) << 0x20b << QStringList() << false;
    }

    void whole_images()
    {
        QFETCH(int, machine);
        QFETCH(int, magic);
        QFETCH(QStringList, imports);
        QFETCH(bool, import_directory);
        image_spec spec;
        spec.machine = static_cast<std::uint16_t>(machine);
        spec.magic = static_cast<std::uint16_t>(magic);
        for (const QString &i : imports)
            spec.imports.push_back(i.toStdString());
        spec.import_directory = import_directory;
        const pe_info info = read(make_image(spec));
        QVERIFY2(info.ok(), info.error.c_str());
        QVERIFY(info.has_machine);
        QCOMPARE(int(info.machine), machine);
        QCOMPARE(info.pe32_plus, magic == 0x20b);
        QCOMPARE(names(info.imports), imports);
    }

    // Broken images: an error, the machine kept once the COFF header was
    // whole.
    void broken_images_data()
    {
        QTest::addColumn<image_fault>("fault");
        QTest::addColumn<bool>("has_machine");
        QTest::newRow("empty file") << image_fault([](std::vector<unsigned char> &b) { b.clear(); }) << false;
        QTest::newRow("no MZ") << image_fault([](std::vector<unsigned char> &b) { b[0] = 'X'; }) << false;
        QTest::newRow("PE header beyond the end")
            << image_fault([](std::vector<unsigned char> &b) { put32(b, 0x3c, 0xfffffff0u); }) << false;
        QTest::newRow("no PE signature") << image_fault([](std::vector<unsigned char> &b) { b[pe_offset] = 'N'; })
                                         << false;
        // Cut inside the COFF header: at its machine, just before the
        // optional header's size, and one byte short of its end.
        QTest::newRow("ends inside the COFF header's machine")
            << image_fault([](std::vector<unsigned char> &b) { b.resize(coff + 1); }) << false;
        QTest::newRow("ends before the COFF header's optional header size")
            << image_fault([](std::vector<unsigned char> &b) { b.resize(coff + 16); }) << false;
        QTest::newRow("ends one byte short of the COFF header's end")
            << image_fault([](std::vector<unsigned char> &b) { b.resize(optional - 1); }) << false;
        QTest::newRow("ends after the COFF header")
            << image_fault([](std::vector<unsigned char> &b) { b.resize(optional + 1); }) << true;
        QTest::newRow("neither PE32 nor PE32+")
            << image_fault([](std::vector<unsigned char> &b) { put16(b, optional, 0x107); }) << true;
        QTest::newRow("section table beyond the end")
            << image_fault([](std::vector<unsigned char> &b) { put16(b, coff + 2, 0xffff); }) << true;
        QTest::newRow("section beyond the end of the file")
            << image_fault([](std::vector<unsigned char> &b) { b.resize(section_file + 0x100); }) << true;
        QTest::newRow("import table outside the sections")
            << image_fault([](std::vector<unsigned char> &b) { put32(b, directories(0x20b) + 8, 0x9000); }) << true;
        QTest::newRow("import name outside the sections")
            << image_fault([](std::vector<unsigned char> &b) { put32(b, section_file + 12, 0x20); }) << true;
        // The name's NUL and everything after it overwritten up to the end.
        QTest::newRow("import name without its end") << image_fault([](std::vector<unsigned char> &b) {
            std::fill(b.begin() + section_file + 40, b.end(), 'x');
        }) << true;
        // Copies of the first descriptor up to the end of the file: the
        // all-zero one that ends the table never comes.
        QTest::newRow("import table without its end") << image_fault([](std::vector<unsigned char> &b) {
            for (std::size_t at = section_file + 20; at + 20 <= b.size(); at += 20)
                std::copy(b.begin() + section_file, b.begin() + section_file + 20, b.begin() + at);
        }) << true;
    }

    void broken_images()
    {
        QFETCH(image_fault, fault);
        QFETCH(bool, has_machine);
        image_spec spec;
        spec.imports = {"KERNEL32.dll"};
        std::vector<unsigned char> bytes = make_image(spec);
        QVERIFY(read(bytes).ok());
        fault(bytes);
        const pe_info info = read(bytes);
        QVERIFY2(!info.ok(), "a broken image read as whole");
        QCOMPARE(info.has_machine, has_machine);
        if (has_machine)
            QCOMPARE(int(info.machine), int(pe_machine::x86_64));
    }

    // Optional headers shorter than their data directories, in files that
    // end with the optional header (no sections): what lies beyond the
    // header is beyond the file. Without its directory count the header is
    // broken; without the import directory's entry there is no import table.
    void short_optional_headers_data()
    {
        QTest::addColumn<int>("magic");
        QTest::addColumn<int>("optional_size");
        QTest::addColumn<bool>("whole");
        QTest::newRow("PE32+, the magic only") << 0x20b << 2 << false;
        QTest::newRow("PE32+, half the directory count") << 0x20b << 110 << false;
        QTest::newRow("PE32, half the directory count") << 0x10b << 94 << false;
        QTest::newRow("PE32+, the count but no directory") << 0x20b << 112 << true;
        QTest::newRow("PE32+, the export directory only") << 0x20b << 120 << true;
        QTest::newRow("PE32+, the import table's address but not its size") << 0x20b << 124 << true;
        QTest::newRow("PE32, the export directory only") << 0x10b << 104 << true;
    }

    void short_optional_headers()
    {
        QFETCH(int, magic);
        QFETCH(int, optional_size);
        QFETCH(bool, whole);
        image_spec spec;
        spec.magic = static_cast<std::uint16_t>(magic);
        spec.imports = {"KERNEL32.dll"};
        std::vector<unsigned char> bytes = make_image(spec);
        put16(bytes, coff + 2, 0);
        put16(bytes, coff + 16, static_cast<std::uint16_t>(optional_size));
        bytes.resize(optional + static_cast<std::size_t>(optional_size));
        const pe_info info = read(bytes);
        QCOMPARE(info.ok(), whole);
        QVERIFY(info.has_machine);
        QCOMPARE(int(info.machine), int(pe_machine::x86_64));
        QCOMPARE(info.pe32_plus, magic == 0x20b);
        QCOMPARE(names(info.imports), QStringList());
    }

    // A DLL this build made: on Windows the stand-in's machine is this
    // program's and it imports KERNEL32; elsewhere it is no PE file.
    void built_library()
    {
        const pe_info info = pe_read_file(QStringLiteral(FW_DOUBLE_PATH));
#ifdef _WIN32
        QVERIFY2(info.ok(), info.error.c_str());
        QCOMPARE(int(info.machine), int(pe_machine::x86_64));
        QVERIFY(info.pe32_plus);
        QVERIFY2(names(info.imports).contains(QStringLiteral("KERNEL32.dll"), Qt::CaseInsensitive),
                 qPrintable(names(info.imports).join(QLatin1Char(' '))));
#else
        QVERIFY2(!info.ok() && !info.has_machine, "an ELF library read as a PE file");
#endif
        QVERIFY2(!pe_read_file(QStringLiteral("no such file.dll")).ok(), "a missing file read as a PE file");
    }
};

QTEST_GUILESS_MAIN(test_pe_file)
#include "test_pe_file.moc"
