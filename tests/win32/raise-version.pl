#!/usr/bin/perl
# Gives a built PE file another version in its version resource, in place, for the installer's
# upgrade test: the fixed part's file and product versions, and every UTF-16 string that reads
# OLD (FileVersion, ProductVersion), which must have as many characters as NEW.
#   raise-version.pl OLD NEW FILE      versions as A.B.C.D
use strict;
use warnings;

my ($old, $new, $path) = @ARGV;
die "usage: raise-version.pl OLD NEW FILE\n" unless defined $path;
die "OLD and NEW differ in length\n" unless length($old) == length($new);
my @parts = split /\./, $new;
die "NEW is not A.B.C.D\n" unless @parts == 4;

open(my $in, '<:raw', $path) or die "$path: $!\n";
my $image = do { local $/; <$in> };
close $in;

# VS_FIXEDFILEINFO: signature, structure version, then file version (high, low) and product
# version (high, low) as 32-bit words.
my $signature = pack('V', 0xFEEF04BD);
my $at = index($image, $signature);
die "$path has no version resource\n" if $at < 0;
my $high = ($parts[0] << 16) | $parts[1];
my $low = ($parts[2] << 16) | $parts[3];
substr($image, $at + 8, 16) = pack('VVVV', $high, $low, $high, $low);

my $from = join('', map { $_ . "\0" } split //, $old);
my $to = join('', map { $_ . "\0" } split //, $new);
my $count = ($image =~ s/\Q$from\E/$to/g);
die "$path has no version string $old\n" unless $count;

open(my $out, '>:raw', $path) or die "$path: $!\n";
print $out $image;
close $out or die "$path: $!\n";
