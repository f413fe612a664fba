angular.module('quillmere.core')
    .filter('duration', function () {
        'use strict';
        return durationText;
    });
