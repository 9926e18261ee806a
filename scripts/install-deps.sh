#!/usr/bin/env bash
# Installs the Debian packages Kinolog builds and tests with, then checks that the
# data files, tools and pkg-config modules it relies on are really there.
# Idempotent: a second run installs nothing and takes a second or two.
#
#   KINOLOG_APT_UPDATE=1          force one 'apt-get update' when something is missing
#   KINOLOG_EXTRA_PKGS="a b"      install these packages as well
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config python3
  qt6-base-dev qt6-base-private-dev
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libturbojpeg0-dev
  libopencv-dev opencv-data
  libtesseract-dev tesseract-ocr tesseract-ocr-eng
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  espeak-ng sox imagemagick fonts-dejavu-core python-matplotlib-data
  libicu-dev uuid-dev libcpp-httplib-dev
  locales
  desktop-file-utils dbus-daemon
  xvfb xdotool libxml2-utils
)
if [[ -n "${KINOLOG_EXTRA_PKGS:-}" ]]; then
  read -r -a extra <<<"${KINOLOG_EXTRA_PKGS}"
  PACKAGES+=("${extra[@]}")
fi

say() { printf 'install-deps: %s\n' "$*"; }
fail() { printf 'install-deps: error: %s\n' "$*" >&2; exit 1; }

if [[ $(id -u) -eq 0 ]]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  SUDO=()
fi
apt_get() { "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }

missing_packages() {
  local p status
  for p in "${PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "installed" ]] || printf '%s\n' "$p"
  done
}

lists_are_stale() {
  local newest
  newest=$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -printf '%T@\n' 2>/dev/null | sort -n | tail -n 1)
  [[ -z "$newest" ]] && return 0
  (( $(date +%s) - ${newest%.*} > 86400 ))
}

lacks_candidate() {
  local p cand
  for p in "$@"; do
    cand=$(apt-cache policy "$p" 2>/dev/null | awk '/Candidate:/ {print $2}')
    [[ -z "$cand" || "$cand" == "(none)" ]] && return 0
  done
  return 1
}

mapfile -t missing < <(missing_packages)
if (( ${#missing[@]} > 0 )); then
  if [[ $(id -u) -ne 0 && ${#SUDO[@]} -eq 0 ]]; then
    fail "missing packages (${missing[*]}) and neither root nor sudo is available to install them"
  fi
  say "installing ${missing[*]}"
  updated=0
  if [[ "${KINOLOG_APT_UPDATE:-0}" == 1 ]] || lists_are_stale || lacks_candidate "${missing[@]}"; then
    apt_get update -qq
    updated=1
  fi
  if ! apt_get install -y -qq --no-install-recommends "${missing[@]}"; then
    (( updated )) && fail "apt-get install failed"
    say "install failed; updating the package lists once and retrying"
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "${missing[@]}" || fail "apt-get install failed"
  fi
fi

# Tests check that numbers in written files do not follow the process locale, under a German and a
# French one.
wanted_locales=(de_DE.UTF-8 fr_FR.UTF-8)
have_locales=$(locale -a 2>/dev/null || true)
for loc in "${wanted_locales[@]}"; do
  norm=$(tr '[:upper:]' '[:lower:]' <<<"${loc/UTF-8/utf8}")
  if ! tr '[:upper:]' '[:lower:]' <<<"$have_locales" | grep -qx "$norm"; then
    if [[ $(id -u) -ne 0 && ${#SUDO[@]} -eq 0 ]]; then
      fail "locale $loc is missing and neither root nor sudo is available to generate it"
    fi
    say "generating locale $loc"
    "${SUDO[@]}" sed -i "s/^# *\(${loc} UTF-8\)/\1/" /etc/locale.gen
    grep -q "^${loc} UTF-8" /etc/locale.gen || printf '%s UTF-8\n' "$loc" | "${SUDO[@]}" tee -a /etc/locale.gen >/dev/null
    "${SUDO[@]}" locale-gen >/dev/null
  fi
done

# What the build, the tests and the fixture recipes rely on.
problems=()
for f in \
  /usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml \
  /usr/share/tesseract-ocr/5/tessdata/eng.traineddata \
  /usr/share/pocketsphinx/model/en-us/en-us \
  /usr/share/pocketsphinx/model/en-us/en-us.lm.bin \
  /usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict \
  /usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg \
  /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf \
  /usr/include/httplib.h \
  /usr/include/nlohmann/json.hpp; do
  [[ -e "$f" ]] || problems+=("missing file $f")
done
for t in ffmpeg ffprobe cmake ninja g++ pkg-config sox espeak-ng /usr/bin/convert desktop-file-validate dbus-daemon \
         Xvfb xdotool /usr/bin/import tesseract xmllint python3; do
  command -v "$t" >/dev/null 2>&1 || problems+=("missing program $t")
done
for m in libavformat libavcodec libavutil libswscale libswresample libturbojpeg tesseract lept \
         pocketsphinx sphinxbase icu-uc icu-i18n uuid libcurl openssl; do
  pkg-config --exists "$m" 2>/dev/null || problems+=("missing pkg-config module $m")
done
if command -v ffmpeg >/dev/null 2>&1; then
  # Captured first: piping straight into grep -q breaks under pipefail (SIGPIPE).
  filters=$(ffmpeg -hide_banner -filters 2>/dev/null || true)
  for flt in testsrc2 sine drawtext flite; do
    grep -qw "$flt" <<<"$filters" || problems+=("ffmpeg lacks the $flt filter")
  done
  encoders=$(ffmpeg -hide_banner -encoders 2>/dev/null || true)
  for enc in libx264 aac libvpx; do
    grep -qw "$enc" <<<"$encoders" || problems+=("ffmpeg lacks the $enc encoder")
  done
fi
if (( ${#problems[@]} > 0 )); then
  printf 'install-deps: error: %s\n' "${problems[@]}" >&2
  exit 1
fi
say OK
