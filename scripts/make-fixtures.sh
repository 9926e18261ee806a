#!/usr/bin/env bash
# Makes the small media files the tests read, with the ffmpeg program, into the folder given as
# the first argument. Nothing is downloaded. A fixture that already exists is kept, so a rerun
# costs nothing; delete the folder to make them again.
set -euo pipefail
out=${1:?usage: make-fixtures.sh OUTPUT_FOLDER}
mkdir -p "$out"
cd "$out"

ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
make() { # make NAME COMMAND... : runs the command into a temporary name, then renames it
  local name=$1; shift
  [[ -s "$name" ]] && return 0
  local tmp="tmp.$name"
  "$@" "$tmp"
  mv -f "$tmp" "$name"
}
face_photo=/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg

# 10 s test pattern with a 440 Hz tone, a keyframe every 2 s.
make clip.mp4 ff -f lavfi -i testsrc2=size=640x360:rate=25:duration=10 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 \
  -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac -shortest -f mp4
# The same picture without sound.
make silent.mp4 ff -f lavfi -i testsrc2=size=640x360:rate=25:duration=4 \
  -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -f mp4
# Dark text on a light box, for on-screen text recognition.
make text.mp4 ff -f lavfi -i testsrc2=size=640x360:rate=25:duration=4 \
  -vf "drawtext=text='KINOLOG TEST 42':fontsize=48:fontcolor=black:box=1:boxcolor=white:boxborderw=12:x=(w-text_w)/2:y=(h-text_h)/2" \
  -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -f mp4
# A still portrait with one frontal face, padded to 640x360.
make face.mp4 ff -loop 1 -i "$face_photo" -t 6 -r 25 \
  -vf "scale=-2:360,pad=640:360:(ow-iw)/2:0" -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -f mp4
# Recorded on a phone held sideways: stored 640x360 with a 90 degree display rotation. The
# rotation tag only becomes a display matrix on a stream copy.
make rotated.mp4 ff -i silent.mp4 -c copy -metadata:s:v:0 rotate=90 -f mp4
# A recorded place (ISO 6709) in the container.
make gps.mp4 ff -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -metadata "location=+43.2951+005.3744+012.000/" \
  -f mp4
# A size whose lines end off every alignment (332 pixels, 996 bytes of RGB): H.264 and Motion JPEG.
make odd.mp4 ff -f lavfi -i testsrc2=size=332x198:rate=25:duration=2 \
  -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -f mp4
make odd.mov ff -f lavfi -i testsrc2=size=332x198:rate=25:duration=2 -c:v mjpeg -pix_fmt yuvj420p -f mov
# Containers that go through the ffmpeg program.
make clip.mkv ff -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 \
  -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -shortest -f matroska
make clip.webm ff -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 \
  -c:v libvpx -b:v 300k -g 25 -deadline realtime -f webm
make clip.avi ff -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -c:v mpeg4 -q:v 5 -f avi
# Larger than the longest edge, at sizes whose RGB pictures fill whole pages (2560 x 1440 x 3 bytes
# is 2,700 pages of 4 KiB, 2048 x 1152 x 3 is 1,728): the JPEG the ffmpeg program writes decodes into
# a picture that ends on the last byte of a page. Each stream again in MP4, read in-process.
make page1440.mkv ff -f lavfi -i testsrc2=size=2560x1440:rate=5:duration=1 \
  -c:v libx264 -preset veryfast -crf 35 -pix_fmt yuv420p -f matroska
make page1152.webm ff -f lavfi -i testsrc2=size=2048x1152:rate=5:duration=1 \
  -c:v libvpx-vp9 -b:v 200k -deadline realtime -cpu-used 8 -f webm
make page1440.mp4 ff -i page1440.mkv -c copy -f mp4
make page1152.mp4 ff -i page1152.webm -c copy -f mp4
# Clear synthetic speech for transcription.
make speech.wav ff -f lavfi -i "flite=text='the quick brown fox jumps over the lazy dog':voice=slt" \
  -ar 16000 -ac 1 -c:a pcm_s16le -f wav
make speech.mp4 ff -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 \
  -f lavfi -i "flite=text='the quick brown fox jumps over the lazy dog':voice=slt" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ar 48000 -ac 2 -f mp4
# Half of a file: what a copy that was cut short looks like.
if [[ ! -s truncated.mp4 ]]; then
  size=$(stat -c %s clip.mp4)
  head -c $((size / 2)) clip.mp4 > tmp.truncated.mp4
  mv -f tmp.truncated.mp4 truncated.mp4
fi
# Not a video at all, but named like one.
[[ -s garbage.mp4 ]] || printf 'this is not a video file\n' > garbage.mp4
# The same 14 s stream in two containers, one read in-process and one through ffmpeg: three scenes
# (cuts at 5 s and 10 s), long enough for the adaptive strategy to compare pictures.
make twin.mp4 ff -filter_complex \
  "testsrc2=s=320x240:r=25:d=5[a];smptebars=s=320x240:r=25:d=5[b];rgbtestsrc=s=320x240:r=25:d=4[c];[a][b][c]concat=n=3:v=1:a=0" \
  -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -f mp4
make twin.mkv ff -i twin.mp4 -c copy -f matroska
# A QuickTime movie.
make clip.mov ff -i silent.mp4 -c copy -f mov
# Pictures that start 5 s into the file's timeline, as in a clip cut from a longer recording: only
# reading the stream, not the header, finds the file's start.
make offset.mp4 ff -i silent.mp4 -c copy -output_ts_offset 5 -f mp4
# The flite phrase as the pipeline hands it to transcription: mono AAC at 32 kbit/s in an M4A file.
make speech.m4a ff -i speech.mp4 -vn -ac 1 -c:a aac -b:a 32k -f ipod
# Two sentences with a pause of 1.5 s between them: two utterances for on-device recognition.
make speech-pause.wav ff -f lavfi -i "flite=text='good morning everyone welcome to the meeting':voice=slt" \
  -f lavfi -i "anullsrc=r=16000:cl=mono:d=1.5" \
  -f lavfi -i "flite=text='please describe this video in one sentence':voice=slt" \
  -filter_complex "[0]aresample=16000[a];[2]aresample=16000[c];[a][1][c]concat=n=3:v=0:a=1" \
  -ar 16000 -ac 1 -c:a pcm_s16le -f wav
# The two remaining containers of the video extension list.
make clip.m4v ff -i silent.mp4 -c copy -f mp4
make clip.mxf ff -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v mpeg2video -q:v 5 -f mxf
# The sound runs a second past the last picture, in both roads' containers: sample times near the end
# lie past the last picture.
make tail.mp4 ff -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 \
  -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -f mp4
make tail.mkv ff -i tail.mp4 -c copy -f matroska
# The two utterances as the pipeline hands them to transcription.
make speech-pause.m4a ff -i speech-pause.wav -ac 1 -c:a aac -b:a 32k -f ipod
# H.264 High 4:2:2 with 10-bit samples that libav's decoder cannot decode cleanly ("error while
# decoding MB 0 0"): which pictures come out, and which fail, depends on the decoder's thread count.
# 1280x720 (smaller sizes decode cleanly), key frames at 0, 2 and 4 s.
make damaged422.mov ff -f lavfi -i testsrc2=size=1280x720:rate=25:duration=6 \
  -c:v libx264 -threads 1 -preset ultrafast -g 50 -pix_fmt yuv422p10le -f mov
# Motion JPEG of one size: every picture red, and ten times one picture whose JPEG is cut to 35 % of
# its bytes, so that a decoder fills only the top of each and leaves the rest of its buffer as it was.
make red.mov ff -f lavfi -i color=red:s=320x240:r=25:d=0.4 -c:v mjpeg -pix_fmt yuvj420p -f mov
# A red clip, then blue clips whose widths are 6 and 2 pixels past a multiple of 16: the blue
# pictures fit in the buffers the red ones leave behind.
make red960.mp4 ff -f lavfi -i color=red:s=960x540:r=25:d=0.4 -c:v mpeg4 -q:v 3 -f mp4
make blue854.mp4 ff -f lavfi -i color=blue:s=854x480:r=25:d=0.4 -c:v mpeg4 -q:v 3 -f mp4
make blue850.mp4 ff -f lavfi -i color=blue:s=850x480:r=25:d=0.4 -c:v mpeg4 -q:v 3 -f mp4
if [[ ! -s cut-short.mov ]]; then
  rm -rf tmp.cut-short && mkdir tmp.cut-short
  ff -f lavfi -i testsrc2=size=320x240:rate=25:duration=0.04 -vf loop=loop=9:size=1 -c:v mjpeg -q:v 2 \
    -pix_fmt yuvj420p -f image2 tmp.cut-short/%02d.jpg
  for picture in tmp.cut-short/*.jpg; do
    truncate -s $(($(stat -c %s "$picture") * 35 / 100)) "$picture"
  done
  ff -framerate 25 -i tmp.cut-short/%02d.jpg -c:v copy -f mov tmp.cut-short.mov
  rm -rf tmp.cut-short
  mv -f tmp.cut-short.mov cut-short.mov
fi
# Crafted files named like videos that would make a demuxer read other local files: an HLS
# playlist, a DASH manifest and an ffconcat script, each naming another fixture.
text() { # text NAME CONTENT : writes the content under a temporary name, then renames it
  [[ -s "$1" ]] && return 0
  printf '%s' "$2" > "tmp.$1"
  mv -f "tmp.$1" "$1"
}
text hls-playlist.mkv $'#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\ntext.mp4\n#EXT-X-ENDLIST\n'
text dash-playlist.mov '<?xml version="1.0" encoding="utf-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" profiles="urn:mpeg:dash:profile:isoff-on-demand:2011" type="static" mediaPresentationDuration="PT6S" minBufferTime="PT1S">
 <Period>
  <AdaptationSet mimeType="video/mp4">
   <Representation id="1" bandwidth="100000" width="640" height="360">
    <BaseURL>face.mp4</BaseURL>
   </Representation>
  </AdaptationSet>
 </Period>
</MPD>
'
text ffconcat.mp4 $'ffconcat version 1.0\nfile gps.mp4\n'
echo "fixtures: ready in $out"
