# The two commands of the README:
#   make run    install what is missing, build, lay out the demo and open the tool
#   make test   install what is missing, build with sanitizers, run the whole suite
# Run as root or with sudo available (packages come from Debian via apt-get).

BUILD      ?= build
TEST_BUILD ?= build-test
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Needed to build and run the tool.
BUILD_PACKAGES := cmake make g++ pkg-config qtbase5-dev libusb-1.0-0-dev fonts-wqy-microhei
# The emulated USB device of the demo and the tests.
EMU_PACKAGES   := umockdev libumockdev-dev
# What the tests use beyond those: desktop-file-validate (test_install), and
# Xvfb for test_dpi, which measures the window at several display scalings
# on a real X display (every other suite runs offscreen).
TEST_PACKAGES  := desktop-file-utils xvfb xauth
# Screenshots under a virtual display (make screenshot only).
SHOT_PACKAGES  := xvfb xauth xdotool x11-utils imagemagick

# The Windows build (make windows, make test-windows): the MinGW-w64 cross
# compiler, Wine, what building Qt from Debian's source package needs, what
# takes the licence texts out of the source packages (xz-utils, bzip2), git
# for the commit's time, zip; the native compiler and umockdev for the
# emulated HID device that a test under Wine runs beside it; the package's
# own tests drive its window under Xvfb and read its resources (icoutils).
WIN_BUILD        ?= build-win64
WIN_PACKAGES     := cmake make pkg-config g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
                    binutils-mingw-w64-x86-64 wine wine64 fonts-dejavu-core dpkg-dev perl python3 \
                    xz-utils bzip2 git zip unzip g++ umockdev libumockdev-dev
# Signing is tested with a key in a software token (SoftHSM2, through
# OpenSSL's PKCS#11 engine).
WIN_TEST_PACKAGES := xvfb xauth xdotool x11-utils imagemagick fonts-wqy-microhei icoutils osslsigncode openssl \
                     softhsm2 libengine-pkcs11-openssl
# make windows SIGN_CERT=cert.pem SIGN_KEY=key.pem [SIGN_PASS=...] also writes
# the zip with every program and DLL signed (osslsigncode); a key in a
# hardware token instead: SIGN_PKCS11_MODULE=<its PKCS#11 module>
# SIGN_PKCS11_KEY=<pkcs11: URI of the key> (SIGN_PASS: the PIN);
# SIGN_TIMESTAMP_URL=<RFC 3161 server> time-stamps each signature.
SIGN_CERT ?=
SIGN_KEY  ?=
SIGN_PASS ?=
SIGN_PKCS11_MODULE ?=
SIGN_PKCS11_KEY ?=
SIGN_TIMESTAMP_URL ?=
SIGN_PACKAGES := $(if $(SIGN_CERT)$(SIGN_KEY)$(SIGN_PKCS11_KEY),osslsigncode openssl) $(if $(SIGN_PKCS11_KEY),libengine-pkcs11-openssl)
# ALLOW_OLD_SOURCES=1: build with the newest source package that can be
# fetched where the newest one Debian's index lists cannot be (said in the
# notices); ORV_SOURCE_ARCHIVE=<unpacked source archive of a release>: build
# that release anew from it, with no network.
ALLOW_OLD_SOURCES ?=
ORV_SOURCE_ARCHIVE ?=
# Making the Windows icon anew from the SVG (make windows-icon).
ICON_PACKAGES    := librsvg2-bin icoutils

# $(call install_missing,packages,required|optional)
define install_missing
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    echo "installing:" $$missing; \
	    if ! { $(SUDO) apt-get update -q && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing; }; then \
	        if [ "$(2)" = required ]; then echo "could not install:" $$missing >&2; exit 1; fi; \
	        echo "could not install:" $$missing "- going on without them" >&2; \
	    fi; \
	fi
endef

.PHONY: run test test-qt6 deps-run deps-test build build-test clean screenshot \
        deps-windows windows test-windows screenshot-windows windows-icon check-multi-config

deps-run:
	$(call install_missing,$(BUILD_PACKAGES),required)
	$(call install_missing,$(EMU_PACKAGES),optional)

deps-test:
	$(call install_missing,$(BUILD_PACKAGES) $(EMU_PACKAGES) $(TEST_PACKAGES),required)

build: deps-run
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
	cmake --build $(BUILD) -j $(JOBS)
	cmake --build $(BUILD) --target demo_layout

# DEMO_ARGS go to the emulated-device runner, e.g. DEMO_ARGS="--pid 0x2107"
# or DEMO_ARGS=--no-device.
DEMO_ARGS ?=

run: build
	@cd $(BUILD)/bin && if [ -x ./orv_usb_demo ]; then \
	    exec ./orv_usb_demo $(DEMO_ARGS) -- ./orv_upgrade_tool; \
	else \
	    echo "umockdev is not available: starting the tool without the emulated USB device" >&2; \
	    exec ./orv_upgrade_tool; \
	fi

# How every test build is configured: sanitizers on, warnings as errors.
TEST_CONFIG := -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON -DORV_WERROR=ON -DBUILD_TESTING=ON

build-test: deps-test
	cmake -S . -B $(TEST_BUILD) $(TEST_CONFIG)
	cmake --build $(TEST_BUILD) -j $(JOBS)

test: build-test
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

# The same suite built with Qt 6 (Debian's 6.4) instead of Qt 5, in a build
# folder of its own; Qt 5 stays the default of every other build.
QT6_BUILD    ?= build-test-qt6
QT6_PACKAGES := qt6-base-dev

test-qt6: deps-test
	$(call install_missing,$(QT6_PACKAGES),required)
	cmake -S . -B $(QT6_BUILD) $(TEST_CONFIG) -DORV_QT_MAJOR=6
	cmake --build $(QT6_BUILD) -j $(JOBS)
	cd $(QT6_BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(QT6_BUILD) $(WIN_BUILD) $(MC_BUILD)

# Windows: Qt and libusb cross-built once per machine into a cache outside
# the clone (tools/win64/build-deps.sh), then the tool, its tests and
# $(WIN_BUILD)/orv_upgrade_tool-<version>-win64.zip, its source archive
# orv_upgrade_tool-<version>-win64-source.tar and SHA256SUMS beside it.
deps-windows:
	$(call install_missing,$(WIN_PACKAGES) $(SIGN_PACKAGES),required)

windows: deps-windows
	JOBS=$(JOBS) SIGN_CERT="$(SIGN_CERT)" SIGN_KEY="$(SIGN_KEY)" SIGN_PASS="$(SIGN_PASS)" \
	    SIGN_PKCS11_MODULE="$(SIGN_PKCS11_MODULE)" SIGN_PKCS11_KEY="$(SIGN_PKCS11_KEY)" SIGN_TIMESTAMP_URL="$(SIGN_TIMESTAMP_URL)" \
	    ALLOW_OLD_SOURCES="$(ALLOW_OLD_SOURCES)" ORV_SOURCE_ARCHIVE="$(ORV_SOURCE_ARCHIVE)" tools/win64/build.sh $(WIN_BUILD)

# The suites that need no emulated USB device, built for Windows and run
# under Wine, and the package's own tests.
test-windows: windows
	$(call install_missing,$(WIN_TEST_PACKAGES),required)
	cd $(WIN_BUILD) && ctest --output-on-failure -j $(JOBS)

# docs/screenshot-windows.png: the Windows package under Wine after a demo upgrade.
screenshot-windows: windows
	$(call install_missing,$(WIN_TEST_PACKAGES),required)
	tools/win64/screenshot.sh $(WIN_BUILD) docs/screenshot-windows.png

# packaging/windows/orv-upgrade-tool.ico, the executable's icon, from
# packaging/orv-upgrade-tool.svg; the .ico is committed, so only after a
# change of the SVG.
windows-icon:
	$(call install_missing,$(ICON_PACKAGES),required)
	packaging/windows/make-icon.sh

# docs/screenshot.png from the real tool under a virtual display;
# SHOT_LOG=file also keeps the lines the run printed.
SHOT_LOG ?=
screenshot: build
	$(call install_missing,$(SHOT_PACKAGES),required)
	tools/screenshot.sh $(BUILD) docs/screenshot.png $(SHOT_LOG)

# A generator with several configurations (Ninja Multi-Config on Linux, as
# Visual Studio is on Windows): the generated form header is found and every
# program and the stand-in land in the one bin/ folder the demo lay-out uses.
MC_BUILD ?= build-multi-config
check-multi-config: deps-test
	$(call install_missing,ninja-build,required)
	cmake -S . -B $(MC_BUILD) -G "Ninja Multi-Config" -DORV_WERROR=ON -DBUILD_TESTING=ON
	cmake --build $(MC_BUILD) --config RelWithDebInfo -j $(JOBS)
	cmake --build $(MC_BUILD) --config RelWithDebInfo --target demo_layout
	@for f in orv_upgrade_tool orv_firmware_upgrade_x64.dll ufw_pack test_window sample.ufw drives/G/device.ini; do \
	    [ -e $(MC_BUILD)/bin/$$f ] || { echo "check-multi-config: $(MC_BUILD)/bin/$$f missing" >&2; exit 1; }; \
	done; echo "check-multi-config: every output in $(MC_BUILD)/bin"
