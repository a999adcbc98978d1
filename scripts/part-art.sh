# The installer window's images are drawn by tools/art/make-art.sh: ImageMagick renders them and
# the DejaVu fonts letter the game's name and the slide captions.
KST_EXTRA_PACKAGES+=(imagemagick fonts-dejavu-core)
