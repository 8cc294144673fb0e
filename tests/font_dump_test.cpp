// Writing the atlas image: the bytes are stb_image_write's own PNG, the file
// is replaced whole (its name swapped with a spare file's, or renamed over)
// so that a failed write (here a file size limit, as on a full disk) leaves
// the previous image whole; the spare file beside it neither follows nor
// outlives anything, and a killed process's spare is removed or taken over by
// the next, never one of a process still running.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <set>
#include <cstring>
#include <sys/file.h>
#include <sys/wait.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "font.h"
#include "png.h"
#include "support.h"

namespace {

class FontDump : public testing::Test {
  protected:
    std::string dir = make_temp_dir();
    std::string png = dir + "/atlas.png";
    font_atlas *atlas = font_init();

    void SetUp() override
    {
        ASSERT_EQ(font_load(atlas, (run_dir + "/" + font_file).c_str(), FONT_PIXEL_HEIGHT), 0);
    }

    void TearDown() override
    {
        font_free(atlas);
        remove_tree(dir);
    }

    // What stb_image_write itself writes for the atlas, with its defaults.
    std::string expected_png()
    {
        std::string path = dir + "/reference.png";
        EXPECT_NE(stbi_write_png(path.c_str(), (int)atlas->width, (int)atlas->height, 1,
                                 atlas->atlas, (int)atlas->width),
                  0);
        std::string bytes = read_text(path);
        unlink(path.c_str());
        return bytes;
    }

    // This process's spare file beside the image, the first of its names.
    std::string own_spare(pid_t pid = getpid())
    {
        return "atlas.png." + std::to_string(pid) + ".0.tmp";
    }

    // A glyph outside the preload changes the atlas, and so its image.
    void add_glyph(uint32_t code)
    {
        int32_t updated = 0;
        ASSERT_NE(font_get_glyph_texture(atlas, code, &updated), nullptr);
        ASSERT_EQ(updated, 1);
    }
};

using FontDumpDeathTest = FontDump;

// Equal file contents, reported by size and first difference, not in full.
testing::AssertionResult same_bytes(const std::string &got, const std::string &want)
{
    if (got == want)
        return testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    return testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were expected, first difference at byte " << at;
}

mode_t mode_of(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The image read back has the atlas's size and pixels.
void expect_png_is_atlas(const font_atlas *a, const std::string &path)
{
    int w = 0, h = 0, channels = 0;
    unsigned char *png = stbi_load(path.c_str(), &w, &h, &channels, 0);
    ASSERT_NE(png, nullptr) << stbi_failure_reason();
    EXPECT_EQ(channels, 1);
    EXPECT_EQ((uint32_t)w, a->width);
    EXPECT_EQ((uint32_t)h, a->height);
    if (channels == 1 && (uint32_t)w == a->width && (uint32_t)h == a->height) {
        EXPECT_EQ(memcmp(png, a->atlas, (size_t)w * h), 0) << "PNG pixels differ from the atlas";
    }
    stbi_image_free(png);
}

// The image read back whole, of the atlas's size (its pixels may be those of
// an atlas with fewer glyphs).
void expect_png_is_atlas_size(const font_atlas *a, const std::string &path)
{
    int w = 0, h = 0, channels = 0;
    unsigned char *png = stbi_load(path.c_str(), &w, &h, &channels, 0);
    ASSERT_NE(png, nullptr) << stbi_failure_reason();
    EXPECT_EQ((uint32_t)w, a->width);
    EXPECT_EQ((uint32_t)h, a->height);
    stbi_image_free(png);
}

TEST_F(FontDump, PngIsTheAtlasAndIsReplaced)
{
    font_dump(atlas, png.c_str());
    expect_png_is_atlas(atlas, png);

    ASSERT_NE(font_get_glyph_texture(atlas, 0xE9, nullptr), nullptr);
    font_dump(atlas, png.c_str());
    expect_png_is_atlas(atlas, png);
}

// png_encode's bytes of a w x h image of noise (which does not compress).
std::string encoded_noise(uint32_t w, uint32_t h, std::vector<unsigned char> &pixels)
{
    std::mt19937 random(w * 131 + h);
    pixels.resize((size_t)w * h);
    for (unsigned char &p : pixels)
        p = (unsigned char)random();
    int len = 0;
    unsigned char *z = png_encode(pixels.data(), w, h, &len);
    EXPECT_NE(z, nullptr);
    std::string bytes(z != nullptr ? (const char *)z : "", z != nullptr ? (size_t)len : 0);
    free(z);
    return bytes;
}

// Each write leaves at the path its image's bytes and no more, whatever the
// spare it was written into held before: a long image, then shorter ones,
// each into the spare the one before last left.
TEST_F(FontDump, ShorterImageAfterLongerOnesLeavesOnlyItsBytes)
{
    for (uint32_t side : {96u, 64u, 8u, 1u, 80u, 2u}) {
        SCOPED_TRACE("side " + std::to_string(side));
        std::vector<unsigned char> pixels;
        std::string want = encoded_noise(side, side, pixels);
        ASSERT_TRUE(png_write(png.c_str(), pixels.data(), side, side));
        EXPECT_TRUE(same_bytes(read_text(png), want));
    }
}

// A file put at the path between two writes, in place of the image written
// before: the image last written is then no longer the file at the path and
// is not kept as the spare, so each later write puts its own image there
// (kept, the next write would fill that image, no longer at any name, and put
// the other file back at the path).
TEST_F(FontDump, FileReplacedBetweenWritesIsNotTakenForThePreviousImage)
{
    std::vector<unsigned char> pixels[3];
    std::string images[3];
    for (uint32_t i = 0; i < 3; i++)
        images[i] = encoded_noise(16 + 8 * i, 8, pixels[i]);
    ASSERT_TRUE(png_write(png.c_str(), pixels[0].data(), 16, 8));
    std::string other = dir + "/other";
    write_text(other, "a file put in the image's place");
    ASSERT_EQ(rename(other.c_str(), png.c_str()), 0);
    for (uint32_t i = 1; i < 3; i++) {
        SCOPED_TRACE("write " + std::to_string(i));
        ASSERT_TRUE(png_write(png.c_str(), pixels[i].data(), 16 + 8 * i, 8));
        EXPECT_TRUE(same_bytes(read_text(png), images[i]));
    }
}

// A write to another path, in another directory, puts its image there and
// leaves the first path's image alone.
TEST_F(FontDump, WriteToAnotherPathGoesThere)
{
    std::string other_dir = dir + "/other";
    ASSERT_EQ(mkdir(other_dir.c_str(), 0700), 0);
    std::string other = other_dir + "/image.png";
    std::vector<unsigned char> first_pixels, second_pixels;
    std::string first = encoded_noise(16, 16, first_pixels);
    std::string second = encoded_noise(24, 8, second_pixels);
    ASSERT_TRUE(png_write(png.c_str(), first_pixels.data(), 16, 16));
    ASSERT_TRUE(png_write(other.c_str(), second_pixels.data(), 24, 8));
    EXPECT_TRUE(same_bytes(read_text(png), first));
    ASSERT_TRUE(file_exists(other));
    EXPECT_TRUE(same_bytes(read_text(other), second));
    png_write_release();
}

TEST_F(FontDump, WritesTheWritersBytesWithTheModeOfANewFile)
{
    write_text(png, "an older file");
    ASSERT_EQ(chmod(png.c_str(), 0600), 0);
    for (mode_t mask : {022, 027, 002}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        mode_t old = umask(mask);
        font_dump(atlas, png.c_str());
        umask(old);
        EXPECT_TRUE(same_bytes(read_text(png), expected_png()));
        EXPECT_EQ(mode_of(png), 0666 & ~mask);
        // While it runs, the process keeps its one spare file beside the image.
        EXPECT_EQ(dir_entries(dir), (std::set<std::string>{"atlas.png", own_spare()}));
        add_glyph(0xE9 + mask); // the next round writes a different image
    }
    font_free(atlas);
    atlas = nullptr;
    EXPECT_EQ(dir_entries(dir), std::set<std::string>{"atlas.png"});
}

// Under a directory's default ACL (here user and group rw, others r, as
// setfacl -d sets it) a new file takes its mode from the ACL, not from the
// umask: the image has the mode of a file made there under the same umask, on
// its first write and on those over the spare.
TEST_F(FontDump, ModeUnderADefaultAclIsThatOfANewFile)
{
    struct acl_entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    struct {
        uint32_t version = 2;
        acl_entry entries[3] = {{0x01, 6, ~0u}, {0x04, 6, ~0u}, {0x20, 4, ~0u}};
    } acl;
    static_assert(sizeof acl == 28, "the ACL's attribute layout");
    if (setxattr(dir.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) != 0)
        GTEST_SKIP() << "no ACLs on this file system: " << strerror(errno);
    for (mode_t mask : {022, 077}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        mode_t old = umask(mask);
        std::string made = dir + "/made";
        int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        close(fd);
        const mode_t new_file = mode_of(made);
        unlink(made.c_str());
        ASSERT_NE(new_file, 0666 & ~mask); // the ACL, not the umask, gave it
        for (uint32_t code : {0xE9u, 0xEAu}) {
            add_glyph(code + mask);
            font_dump(atlas, png.c_str());
            EXPECT_EQ(mode_of(png), new_file);
        }
        umask(old);
        EXPECT_TRUE(same_bytes(read_text(png), expected_png()));
    }
}

// A file another thread makes while images are written has the mode the
// umask gives it: a write never changes the process's umask, not even for a
// moment. (Small images, so that the file steps fill the time.)
TEST_F(FontDump, FilesOfAnotherThreadKeepTheUmasksMode)
{
    mode_t old = umask(022);
    const std::string made = dir + "/made";
    auto make = [&made] {
        int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        struct stat st = {};
        bool ok = fd != -1 && fstat(fd, &st) == 0;
        if (fd != -1)
            close(fd);
        unlink(made.c_str());
        return ok ? st.st_mode & 07777 : (mode_t)-1;
    };
    const mode_t new_file = make();
    std::atomic<bool> stop{false};
    int files = 0, other_modes = 0;
    std::thread maker([&] {
        while (!stop.load()) {
            files++;
            other_modes += make() != new_file;
        }
    });
    unsigned char pixels[16 * 4] = {};
    for (int i = 0; i < 50000; i++) {
        pixels[i % sizeof pixels]++;
        png_write(png.c_str(), pixels, 16, 4);
    }
    stop = true;
    maker.join();
    umask(old);
    EXPECT_GT(files, 0);
    EXPECT_EQ(other_modes, 0) << "of " << files << " files made while the images were written";
}

// The write fails part-way in a child limited to half the image's size, with
// SIGXFSZ ignored so the write reports EFBIG instead of ending the process.
TEST_F(FontDumpDeathTest, FailedWriteLeavesThePreviousImageWhole)
{
    font_dump(atlas, png.c_str());
    const std::string previous = read_text(png);
    ASSERT_GT(previous.size(), 1000u);
    add_glyph(0xE9);
    ASSERT_FALSE(same_bytes(expected_png(), previous));
    int reader = open(png.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    const rlimit limit = {previous.size() / 2, previous.size() / 2};

    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(2);
            font_dump(atlas, png.c_str());
            _exit(0);
        },
        testing::ExitedWithCode(0), "^$"); // and silent
    EXPECT_TRUE(same_bytes(read_text(png), previous));
    EXPECT_EQ(dir_entries(dir), std::set<std::string>{"atlas.png"}); // no temporary left

    // Without the limit the new image replaces the old one, while a reader
    // that had the old one open still reads it whole.
    font_dump(atlas, png.c_str());
    EXPECT_TRUE(same_bytes(read_text(png), expected_png()));
    std::string held(previous.size() + 1, '\0');
    EXPECT_EQ(pread(reader, held.data(), held.size(), 0), (ssize_t)previous.size());
    held.resize(previous.size());
    EXPECT_TRUE(same_bytes(held, previous));
    close(reader);
}

// A link waiting at the first temporary name font_dump tries is skipped, not
// followed: the file it points to keeps its bytes.
TEST_F(FontDump, TakenTemporaryNameIsNeitherFollowedNorRemoved)
{
    std::string outside = make_temp_dir();
    std::string victim = outside + "/victim";
    write_text(victim, "keep me");
    std::string taken = png + "." + std::to_string(getpid()) + ".0.tmp";
    ASSERT_EQ(symlink(victim.c_str(), taken.c_str()), 0);

    font_dump(atlas, png.c_str());
    EXPECT_EQ(read_text(victim), "keep me");
    struct stat st = {};
    ASSERT_EQ(lstat(taken.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(same_bytes(read_text(png), expected_png()));
    EXPECT_EQ(dir_entries(dir), (std::set<std::string>{"atlas.png", taken.substr(dir.size() + 1)}));
    remove_tree(outside);
}

// A path that cannot take the image (its directory is gone) is ignored.
TEST_F(FontDump, UnwritablePathIsIgnored)
{
    std::string gone = dir + "/missing/atlas.png";
    font_dump(atlas, gone.c_str());
    EXPECT_EQ(dir_entries(dir), std::set<std::string>{});
}

// What is at the path when a write comes, with a spare already beside it: a
// link and a FIFO are replaced by the image, as a rename replaces them (the
// link's target keeps its bytes), and a directory stays, the write refused,
// with no spare left.
TEST_F(FontDump, NonRegularFileAtThePathIsReplacedOrRefusedAsByARename)
{
    struct odd_file {
        const char *what;
        bool replaced;
    };
    const odd_file cases[] = {{"symlink", true}, {"fifo", true}, {"directory", false}};
    std::string outside = make_temp_dir();
    std::string victim = outside + "/victim";
    write_text(victim, "keep me");
    for (const odd_file &c : cases) {
        SCOPED_TRACE(c.what);
        font_dump(atlas, png.c_str());
        add_glyph(0xE0 + (uint32_t)(&c - cases));
        font_dump(atlas, png.c_str()); // the spare now holds the image before
        ASSERT_EQ(dir_entries(dir), (std::set<std::string>{"atlas.png", own_spare()}));
        ASSERT_EQ(unlink(png.c_str()), 0);
        if (c.what == std::string("symlink"))
            ASSERT_EQ(symlink(victim.c_str(), png.c_str()), 0);
        else if (c.what == std::string("fifo"))
            ASSERT_EQ(mkfifo(png.c_str(), 0644), 0);
        else
            ASSERT_EQ(mkdir(png.c_str(), 0755), 0);
        add_glyph(0xF0 + (uint32_t)(&c - cases));
        font_dump(atlas, png.c_str());

        struct stat st = {};
        ASSERT_EQ(lstat(png.c_str(), &st), 0);
        EXPECT_EQ(read_text(victim), "keep me");
        if (c.replaced) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_TRUE(same_bytes(read_text(png), expected_png()));
        } else {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(dir_entries(png), std::set<std::string>{});
        }
        EXPECT_EQ(dir_entries(dir), std::set<std::string>{"atlas.png"});
        remove_tree(png);
    }
    remove_tree(outside);
}

// A file that another name also leads to (a copy kept with ln) is never
// written over: it leaves by the swap, and the next spare is a new file.
TEST_F(FontDump, HardLinkedImageIsNeverWrittenOver)
{
    font_dump(atlas, png.c_str());
    add_glyph(0xE9);
    font_dump(atlas, png.c_str());
    std::string kept = dir + "/kept.png";
    ASSERT_EQ(link(png.c_str(), kept.c_str()), 0);
    const std::string image = read_text(kept);
    for (uint32_t code : {0xEAu, 0xEBu, 0xECu}) {
        add_glyph(code);
        font_dump(atlas, png.c_str());
        EXPECT_TRUE(same_bytes(read_text(png), expected_png()));
        EXPECT_TRUE(same_bytes(read_text(kept), image));
    }
    EXPECT_EQ(dir_entries(dir), (std::set<std::string>{"atlas.png", "kept.png", own_spare()}));
}

// The PID of a process that has ended (and been reaped).
pid_t ended_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

// Files named as spares waiting before the first write: a dead process's,
// unlocked, is taken over (it becomes this process's spare); one whose lock
// is held (a process of another PID namespace), one of a running process,
// and a link are left as they are.
TEST_F(FontDump, SparesOfEndedProcessesAreTakenOverAndOthersLeft)
{
    struct waiting {
        const char *what;
        bool left;
        const char *number = "3"; // N of the name base.PID.N.tmp
    };
    // A name without its N is no spare's, whatever its PID.
    const waiting cases[] = {{"ended", false},
                             {"ended but locked", true},
                             {"running", true},
                             {"link", true},
                             {"ended, no number", true, ""}};
    std::string outside = make_temp_dir();
    std::string victim = outside + "/victim";
    write_text(victim, "keep me");
    for (const waiting &c : cases) {
        SCOPED_TRACE(c.what);
        write_text(png, "a previous image");
        std::string what = c.what;
        pid_t pid = what == "running" ? getppid() : ended_pid();
        std::string name = "atlas.png." + std::to_string(pid) + "." + c.number + ".tmp";
        std::string path = dir + "/" + name;
        int held = -1;
        if (what == "link") {
            ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
        } else {
            write_text(path, "a spare's bytes");
            held = what == "ended but locked" ? open(path.c_str(), O_RDONLY) : -1;
            if (held != -1) {
                ASSERT_EQ(flock(held, LOCK_EX), 0);
            }
        }
        font_dump(atlas, png.c_str());
        EXPECT_TRUE(same_bytes(read_text(png), expected_png()));
        std::set<std::string> expected = {"atlas.png", own_spare()};
        if (c.left)
            expected.insert(name);
        EXPECT_EQ(dir_entries(dir), expected);
        EXPECT_EQ(read_text(victim), "keep me");
        if (c.left && what != "link") {
            EXPECT_EQ(read_text(path), "a spare's bytes");
        }
        if (held != -1)
            close(held);
        png_write_release();
        EXPECT_EQ(dir_entries(dir), c.left ? (std::set<std::string>{"atlas.png", name})
                                           : std::set<std::string>{"atlas.png"});
        unlink(path.c_str());
    }
    remove_tree(outside);
}

// A directory whose listing takes many reads (hundreds of long names): the
// dead spares among them are all found, one taken over and the others
// removed, wherever the listing puts them; no other name is touched.
TEST_F(FontDump, DeadSparesAmongManyNamesAreAllCleared)
{
    std::set<std::string> others = {"atlas.png"};
    for (int i = 0; i < 400; i++) {
        std::string name = std::to_string(i) + "." + std::string(200, 'x');
        write_text(dir + "/" + name, "another file");
        others.insert(name);
    }
    write_text(png, "a previous image");
    const std::string ended = std::to_string(ended_pid());
    for (int n = 0; n < 40; n++)
        write_text(dir + "/atlas.png." + ended + "." + std::to_string(n) + ".tmp", "a spare");
    // The names beside the others, and whether every other name is still
    // there: short to print when a spare is missed.
    auto beside_others = [&] {
        std::set<std::string> left, names = dir_entries(dir);
        for (const std::string &name : names)
            if (others.count(name) == 0)
                left.insert(name);
        bool kept = std::includes(names.begin(), names.end(), others.begin(), others.end());
        return std::make_pair(kept, left);
    };
    font_dump(atlas, png.c_str());
    EXPECT_TRUE(same_bytes(read_text(png), expected_png()));
    EXPECT_EQ(beside_others(), std::make_pair(true, std::set<std::string>{own_spare()}));
    png_write_release();
    EXPECT_EQ(beside_others(), std::make_pair(true, std::set<std::string>{}));
}

// A child forked while the parent keeps a spare writes through a spare of its
// own and leaves the parent's, which the parent goes on using.
TEST_F(FontDumpDeathTest, ForkedChildLeavesTheParentsSpare)
{
    font_dump(atlas, png.c_str());
    add_glyph(0xE9);
    font_dump(atlas, png.c_str());
    const std::set<std::string> parents = {"atlas.png", own_spare()};
    ASSERT_EQ(dir_entries(dir), parents);
    const pid_t parent = getpid();
    auto child = [&] {
        add_glyph(0xEA);
        font_dump(atlas, png.c_str());
        std::set<std::string> beside = dir_entries(dir); // the parent's, and maybe its own
        bool spares = beside.count(own_spare(parent)) == 1 && beside.erase(own_spare()) <= 1 &&
                      beside == parents && own_spare(parent) != own_spare();
        bool image = read_text(png) == expected_png();
        font_free(atlas);
        return spares && image && dir_entries(dir) == parents;
    };
    EXPECT_EXIT(_exit(child() ? 0 : 1), testing::ExitedWithCode(0), "^$");
    EXPECT_EQ(dir_entries(dir), parents);
    add_glyph(0xEB);
    font_dump(atlas, png.c_str());
    EXPECT_TRUE(same_bytes(read_text(png), expected_png()));
    EXPECT_EQ(dir_entries(dir), parents);
}

// A process started with standard input and output closed: the image's
// files take no standard descriptor, so what it prints goes into neither the
// image nor the spare that becomes the next one.
TEST_F(FontDumpDeathTest, ClosedStandardDescriptorsAreNotTheImagesFiles)
{
    auto child = [&] {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        bool images = true;
        for (uint32_t code : {0xE9u, 0xEAu, 0xEBu}) {
            add_glyph(code);
            font_dump(atlas, png.c_str());
            printf("a line the program prints\n");
            fflush(stdout);
            images = images && read_text(png) == expected_png();
        }
        font_free(atlas);
        return images;
    };
    EXPECT_EXIT(_exit(child() ? 0 : 1), testing::ExitedWithCode(0), "^$");
}

// Processes writing new glyphs, each killed (SIGKILL) at a random moment:
// after each, at most one file is left beside the image, which is always a
// whole PNG of the atlas, and a process that has written once has taken over
// or removed what the one before left. The rounds: FONT_DUMP_KILLS, or 200.
TEST_F(FontDump, KillsAtRandomMomentsLeaveAtMostOneFile)
{
    const char *rounds_env = getenv("FONT_DUMP_KILLS");
    const int rounds = rounds_env != nullptr ? atoi(rounds_env) : 200;
    std::mt19937 random(26);
    std::uniform_int_distribution<int> delay_us(0, 4000);
    std::string left; // the file the last kill left, if any
    int rounds_left_one = 0, rounds_took_over = 0;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        int done[2];
        ASSERT_EQ(pipe(done), 0);
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            close(done[0]);
            for (uint32_t k = 0;; k++) {
                font_get_glyph_texture(atlas, 0xA0 + (round * 37 + k) % 0x1B0, nullptr);
                font_dump(atlas, png.c_str());
                if (write(done[1], "w", 1) != 1)
                    _exit(2);
            }
        }
        close(done[1]);
        usleep((useconds_t)delay_us(random));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        char buf[4096];
        ssize_t writes = read(done[0], buf, sizeof buf);
        close(done[0]);

        std::set<std::string> beside = dir_entries(dir);
        bool image = beside.erase("atlas.png") == 1;
        ASSERT_LE(beside.size(), 1u) << "files beside the image: " << beside.size();
        if (writes > 0) {
            ASSERT_TRUE(image);
            if (!left.empty() && beside.count(left) == 0)
                rounds_took_over++;
            EXPECT_TRUE(beside.empty() ||
                        *beside.begin() == "atlas.png." + std::to_string(pid) + ".0.tmp")
                << *beside.begin();
        }
        if (image)
            expect_png_is_atlas_size(atlas, png);
        left = beside.empty() ? "" : *beside.begin();
        rounds_left_one += !left.empty();
    }
    printf("%d kills: %d left a file beside the image, %d removed or took over the one before\n",
           rounds, rounds_left_one, rounds_took_over);
    font_dump(atlas, png.c_str());
    EXPECT_EQ(dir_entries(dir), (std::set<std::string>{"atlas.png", own_spare()}));
    font_free(atlas);
    atlas = nullptr;
    EXPECT_EQ(dir_entries(dir), std::set<std::string>{"atlas.png"});
}

} // namespace
